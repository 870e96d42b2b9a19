// Text messages a relay sends on a device's agent link, as the device agent reads them: at most
// one log line ("register-ack"), a connection id only for a well-formed "tunnel-open", and
// nothing at all for anything else, or for messages far larger or deeper than the relay's.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "share/device_agent.hpp"

using namespace korvane;
using korvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static AppState* state = new AppState;
  const std::size_t before = state->logs.lines().size();
  const bool full = before == LogBook::capacity;
  const std::string last = before ? state->logs.lines().back() : std::string();

  const auto connId = DeviceAgent::handleMessage(text, "SERIAL<&\x01>", *state);

  const auto lines = state->logs.lines();
  const bool logged = full ? lines.back() != last || lines.size() != before : lines.size() == before + 1;
  if (!full) check(lines.size() <= before + 1, "at most one log line per message");

  // Messages far larger or deeper than the relay's own are ignored, whatever they say.
  bool tooDeep = false;
  const auto value = nlohmann::json::parse(
      text,
      [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        tooDeep |= depth > DeviceAgent::kMaxMessageDepth;
        return !tooDeep;
      },
      false);
  if (tooDeep || text.size() > DeviceAgent::kMaxMessageBytes) {
    check(!connId, "an oversized message starts no tunnel");
    if (!full) check(lines.size() == before, "an oversized message is not logged");
    return 0;
  }
  const bool object = !value.is_discarded() && value.is_object();
  const auto type = object && value.contains("type") && value["type"].is_string()
                        ? value["type"].get<std::string>()
                        : std::string();
  if (connId) {
    check(type == "tunnel-open" && value["connId"].is_string() &&
              value["connId"].get<std::string>() == *connId,
          "a connection id comes only from a tunnel-open with a string connId");
  } else if (type == "tunnel-open" && value.contains("connId") && value["connId"].is_string()) {
    fuzz::fail("a well-formed tunnel-open starts a tunnel");
  }
  if (type == "register-ack") {
    check(logged || full, "a register-ack is logged");
    check(lines.back().find("SERIAL<&\x01>: 远程端口 ") != std::string::npos, "the port line",
          lines.back());
  } else if (!full) {
    check(!logged, "nothing else is logged");
  }
  return 0;
}
