/*
 * Turns the target of a link's upgrade request into a LinkRequest or a TargetRefusal, and masks
 * token values for log lines. parseLinkTarget parses the origin form with Boost.URL and collects
 * the five known query keys, once each, into optional slots. It then checks them in a fixed order:
 * role, then token, then the fields that role needs. The first failing check decides the reason.
 * redactTarget parses the target again on its own and rewrites only the token parameters.
 */
#include "link_request.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <optional>

namespace korvane::relay {
namespace {

// Every refusal except a wrong path answers 400. The reasons are fixed strings plus, at most, one
// of the five known key names.
TargetRefusal refuse(std::string reason) { return TargetRefusal{400, std::move(reason)}; }

}  // namespace

std::string_view roleName(LinkRole role) {
  switch (role) {
    case LinkRole::Agent: return "agent";
    case LinkRole::AdbAgent: return "adb-agent";
    case LinkRole::AdbClient: return "adb-client";
  }
  return "?";
}

std::variant<LinkRequest, TargetRefusal> parseLinkTarget(std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return refuse("malformed target");
  const boost::urls::url_view url = *parsed;
  // The comparison uses the encoded path, so "/index" and "/%2F" both get 404; only the bare root
  // passes.
  if (url.encoded_path() != "/") return TargetRefusal{404, "no such path"};

  boost::urls::encoding_opts opts;
  // Keeps "+" literal in decoded values, so a token "a+b" is compared as written, not as "a b".
  opts.space_as_plus = false;
  std::optional<std::string> role, deviceId, connId, port, token;
  for (const auto& param : url.params(opts)) {
    // Unknown keys skip the duplicate check entirely, so "x=1&x=2" is accepted.
    std::optional<std::string>* slot = nullptr;
    if (param.key == "role") slot = &role;
    else if (param.key == "deviceId") slot = &deviceId;
    else if (param.key == "connId") slot = &connId;
    else if (param.key == "port") slot = &port;
    else if (param.key == "token") slot = &token;
    else continue;
    // Duplicates are refused even for keys the role ignores, such as two port keys on an agent
    // link.
    if (slot->has_value()) return refuse("repeated query key " + param.key);
    // A key without "=" counts as an empty value.
    *slot = param.has_value ? param.value : std::string();
  }

  LinkRequest request;
  if (!role) return refuse("missing query key role");
  if (*role == "agent") request.role = LinkRole::Agent;
  else if (*role == "adb-agent") request.role = LinkRole::AdbAgent;
  else if (*role == "adb-client") request.role = LinkRole::AdbClient;
  else return refuse("unknown role");

  if (!token) return refuse("missing query key token");
  // The size is measured after percent-decoding, so "%41" counts as one byte.
  if (token->size() > kMaxTokenBytes) return refuse("token too long");
  request.token = std::move(*token);

  if (request.role == LinkRole::Agent || request.role == LinkRole::AdbAgent) {
    if (!deviceId) return refuse("missing query key deviceId");
    if (deviceId->size() > kMaxDeviceIdBytes) return refuse("deviceId too long");
    request.deviceId = std::move(*deviceId);
  }
  if (request.role == LinkRole::AdbAgent) {
    if (!connId) return refuse("missing query key connId");
    // Unlike deviceId, an empty connId is refused.
    if (connId->empty() || connId->size() > kMaxConnIdBytes) return refuse("bad connId");
    request.connId = std::move(*connId);
  }
  if (request.role == LinkRole::AdbClient) {
    if (!port) return refuse("missing query key port");
    // Plain decimal digits only: no sign, no blanks, no padding zeros.
    unsigned value = 0;
    const char* first = port->data();
    const char* last = first + port->size();
    const auto [end, ec] = std::from_chars(first, last, value);
    // Rejects "", "0", "080" and "+1". Five digits allow at most 99999, so "65536" to "99999" are
    // left to the range check.
    const bool plain = !port->empty() && port->size() <= 5 && (*port)[0] >= '1' &&
                       (*port)[0] <= '9';
    // end != last catches trailing bytes, as in "80x" or "80 ".
    if (!plain || ec != std::errc() || end != last || value > 65535) {
      return refuse("bad port");
    }
    request.port = static_cast<std::uint16_t>(value);
  }
  return request;
}

std::string redactTarget(std::string_view target) {
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return "(unparsable target)";
  boost::urls::url url(*parsed);
  // Works on the still-encoded query, so every other parameter keeps its original escapes.
  auto params = url.encoded_params();
  for (auto it = params.begin(); it != params.end(); ++it) {
    const auto param = *it;
    // Dereferencing the key compares its decoded form, so "%74oken" is masked too.
    if (*param.key == "token") {
      // replace returns an iterator to the new parameter, so the loop carries on after it and
      // masks every token key, not just the first.
      it = params.replace(it, {param.key, "***"});
    }
  }
  return std::string(url.buffer());
}

}  // namespace korvane::relay
