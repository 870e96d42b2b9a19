#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// Percent-encodes every byte except the RFC 3986 unreserved characters, upper-case hex.
std::string percentEncode(std::string_view value);

// Link URLs: base ("wss://host[:port]", no trailing slash) + "/?role=..." with the keys in order.
std::string agentUrl(std::string_view base, std::string_view deviceId, std::string_view token);
std::string adbAgentUrl(std::string_view base, std::string_view deviceId, std::string_view connId,
                        std::string_view token);
std::string adbClientUrl(std::string_view base, std::uint16_t port, std::string_view token);

// The URL with the value of its "token" query key replaced by "***", for error texts.
std::string redactToken(std::string_view url);

}  // namespace korvane
