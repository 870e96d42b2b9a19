#pragma once
// What a link's upgrade request asks for, read from its target. Light header; Boost.URL stays in
// link_request.cpp. Pure functions: no sockets, no state.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace korvane::relay {

enum class LinkRole { Agent, AdbAgent, AdbClient };

// "agent", "adb-agent", "adb-client".
std::string_view roleName(LinkRole role);

// Bounds on the decoded query values.
inline constexpr std::size_t kMaxDeviceIdBytes = 256;
inline constexpr std::size_t kMaxConnIdBytes = 64;
inline constexpr std::size_t kMaxTokenBytes = 1024;

// The decoded query of a link target:
//   /?role=agent&deviceId=D&token=T
//   /?role=adb-agent&deviceId=D&connId=C&token=T
//   /?role=adb-client&port=P&token=T
// Keys may come in any order; keys the role does not use are ignored.
struct LinkRequest {
  LinkRole role = LinkRole::Agent;
  std::string deviceId;  // agent, adb-agent; may be empty (a device without a serial)
  std::string connId;    // adb-agent
  std::uint16_t port = 0;  // adb-client; 1 to 65535
  std::string token;     // may be empty here; an empty token is never admitted
};

// Why a target is refused: the HTTP status to answer with (400 or 404) and a short reason that
// holds nothing of the request's values, so it may be logged and sent back.
struct TargetRefusal {
  unsigned status = 400;
  std::string reason;
};

// Parses an origin-form target. The path must be "/"; every key may appear at most once; values
// are percent-decoded ("+" stays "+") and bounded by the limits above.
std::variant<LinkRequest, TargetRefusal> parseLinkTarget(std::string_view target);

// The target with the value of every "token" key replaced by "***", for log lines. A target that
// cannot be parsed comes back as "(unparsable target)".
std::string redactTarget(std::string_view target);

}  // namespace korvane::relay
