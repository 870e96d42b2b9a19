// The control API's routing and commands, as the control server hands them a request.
// Input: "METHOD\nTARGET\nHOST\nORIGIN\nBODY..." (an empty HOST or ORIGIN line leaves that header
// out). The adb tool cannot be started and the local entry cannot be bound here, so the commands
// run every check and stop at those steps without starting threads.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/control_api.hpp"
#include "fuzz_support.hpp"

using namespace korvane;
using korvane::fuzz::check;
using ordered = nlohmann::ordered_json;

namespace {

constexpr std::uint16_t kPort = 8765;

ControlContext& context() {
  static AppState state;
  static ControlContext ctx = [] {
    ControlSettings settings;
    settings.adb.program = "/nonexistent/adb";
    settings.endpoints.entryHost = "192.0.2.1";  // documentation range: never a local address
    settings.endpoints.entryPort = 1;
    settings.endpoints.relayHost = "relay.invalid";
    ControlContext c{state, settings};
    c.port = kPort;
    c.page = buildPage(settings.endpoints.relayHost);
    return c;
  }();
  return ctx;
}

std::string_view takeLine(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

// Keys in ascending byte order at every level, as the page and the documents promise.
void checkOrdered(const ordered& value, const std::string& body) {
  if (value.is_object()) {
    const std::string* previous = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (previous) check(*previous < it.key(), "object keys in ascending byte order", body);
      previous = &it.key();
      checkOrdered(it.value(), body);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) checkOrdered(element, body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  HttpRequest request;
  request.method = std::string(takeLine(rest));
  request.target = std::string(takeLine(rest));
  if (const auto host = takeLine(rest); !host.empty()) request.host = std::string(host);
  if (const auto origin = takeLine(rest); !origin.empty()) request.origin = std::string(origin);
  request.body = std::string(rest);

  ControlContext& ctx = context();
  AppState& state = ctx.state;
  const std::string serverBefore = state.serverStatus(), clientBefore = state.clientStatus();

  const HttpReply reply = handleRequest(request, ctx);

  check(reply.status == 200 || reply.status == 403, "status 200, or 403 for a foreign site");
  check(!state.serverRunning.load() && !state.clientRunning.load(),
        "no mode starts without adb and without a local entry");
  if (reply.contentType != kJsonType) {
    check(reply.status == 200 && request.method == "GET", "only GET reaches the page");
    return 0;
  }

  const ordered doc = ordered::parse(reply.body, nullptr, false);
  check(!doc.is_discarded() && doc.is_object(), "every API reply is a JSON object", reply.body);
  check(doc.dump() == reply.body, "replies are compact JSON", reply.body);
  checkOrdered(doc, reply.body);
  check(doc.contains("ok") && doc["ok"].is_boolean(), "every reply says ok", reply.body);

  // A refused or invalid request changes no status text.
  const bool invalid = doc.contains("serverStatusText") && doc.size() == 3 && !doc["ok"].get<bool>();
  const bool invalidClient = doc.contains("clientStatusText") && doc.size() == 3 && !doc["ok"].get<bool>();
  if (reply.status == 403 || invalid || invalidClient) {
    check(state.serverStatus() == serverBefore && state.clientStatus() == clientBefore,
          "a refused or invalid request changes nothing", reply.body);
  }
  return 0;
}
