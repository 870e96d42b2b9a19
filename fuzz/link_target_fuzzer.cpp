// Link targets ("/?role=...&token=...") as korvane-relay reads them from upgrade requests, and
// the program's URL builders against that reader.
//
// Input, first byte even: the rest is a raw request target; the reader must answer with a
// request or a refusal, keep to its limits, and never let a token into the redacted form.
// First byte odd: the rest is "ROLE\0DEVICE\0CONN\0TOKEN\0PORT" (missing parts empty); the
// program builds the link URL from those values and the relay must read back exactly them, or
// refuse them only where they break its limits.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "link_request.hpp"
#include "relay/link_url.hpp"

using namespace korvane;
using korvane::fuzz::check;
using relay::LinkRequest;
using relay::LinkRole;
using relay::TargetRefusal;

namespace {

constexpr std::string_view kBase = "wss://relay.test:8443";

void checkRaw(std::string_view target) {
  const auto parsed = relay::parseLinkTarget(target);
  if (const auto* refusal = std::get_if<TargetRefusal>(&parsed)) {
    check(refusal->status == 400 || refusal->status == 404, "refusals are 400 or 404");
    check(!refusal->reason.empty(), "a refusal says why");
  } else {
    const auto& request = std::get<LinkRequest>(parsed);
    check(request.deviceId.size() <= relay::kMaxDeviceIdBytes, "device id within its limit");
    check(request.connId.size() <= relay::kMaxConnIdBytes, "conn id within its limit");
    check(request.token.size() <= relay::kMaxTokenBytes, "token within its limit");
    if (request.role == LinkRole::AdbClient) check(request.port != 0, "a client names a port");
    if (request.role == LinkRole::AdbAgent) check(!request.connId.empty(), "a tunnel names its conn id");
  }

  const std::string redacted = relay::redactTarget(target);
  auto url = boost::urls::parse_origin_form(target);
  if (!url) {
    check(redacted == "(unparsable target)", "an unparsable target is not echoed", redacted);
    return;
  }
  auto back = boost::urls::parse_origin_form(redacted);
  check(back.has_value(), "the redacted target parses", redacted);
  const auto before = url->encoded_params(), after = back->encoded_params();
  check(before.size() == after.size(), "redaction keeps every key", redacted);
  for (auto p = after.begin(); p != after.end(); ++p) {
    const auto param = *p;
    if (param.key.decode() == "token")
      check(param.value == "***", "every token value is replaced", redacted);
  }
}

std::vector<std::string_view> splitFields(std::string_view text, std::size_t count) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const auto zero = text.find('\0');
    if (zero == std::string_view::npos) break;
    fields.push_back(text.substr(0, zero));
    text.remove_prefix(zero + 1);
  }
  fields.push_back(text);
  fields.resize(count);
  return fields;
}

void checkRoundTrip(std::string_view text) {
  const auto f = splitFields(text, 5);
  const unsigned roleByte = f[0].empty() ? 0 : static_cast<unsigned char>(f[0][0]);
  const std::string_view deviceId = f[1], connId = f[2], token = f[3];
  unsigned portValue = 0;
  std::from_chars(f[4].data(), f[4].data() + f[4].size(), portValue);
  const auto port = static_cast<std::uint16_t>(portValue);

  std::string url;
  const LinkRole role = static_cast<LinkRole>(roleByte % 3);
  switch (role) {
    case LinkRole::Agent: url = agentUrl(kBase, deviceId, token); break;
    case LinkRole::AdbAgent: url = adbAgentUrl(kBase, deviceId, connId, token); break;
    case LinkRole::AdbClient: url = adbClientUrl(kBase, port, token); break;
  }
  check(url.starts_with(kBase), "the URL starts with the base", url);
  const std::string_view target = std::string_view(url).substr(kBase.size());
  check(boost::urls::parse_uri(url).has_value(), "the program builds valid URLs", url);

  // What the relay may refuse, by its own limits.
  bool withinLimits = token.size() <= relay::kMaxTokenBytes;
  if (role != LinkRole::AdbClient) withinLimits &= deviceId.size() <= relay::kMaxDeviceIdBytes;
  if (role == LinkRole::AdbAgent) withinLimits &= !connId.empty() && connId.size() <= relay::kMaxConnIdBytes;
  if (role == LinkRole::AdbClient) withinLimits &= port != 0;

  const auto parsed = relay::parseLinkTarget(target);
  if (!withinLimits) {
    check(std::holds_alternative<TargetRefusal>(parsed), "values beyond the limits are refused", url);
    return;
  }
  const auto* request = std::get_if<LinkRequest>(&parsed);
  check(request != nullptr, "the relay reads every URL the program builds",
        request ? std::string() : std::get<TargetRefusal>(parsed).reason + " " + url);
  check(request->role == role, "same role", url);
  check(request->token == token, "same token", url);
  if (role != LinkRole::AdbClient) check(request->deviceId == deviceId, "same device id", url);
  if (role == LinkRole::AdbAgent) check(request->connId == connId, "same conn id", url);
  if (role == LinkRole::AdbClient) check(request->port == port, "same port", url);

  // The token is the last key; the program's error texts carry the URL with it hidden.
  const std::string redacted = redactToken(url);
  check(redacted == url.substr(0, url.rfind("&token=")) + "&token=***", "the program hides the token",
        redacted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) checkRaw(rest);
  else checkRoundTrip(rest);
  return 0;
}
