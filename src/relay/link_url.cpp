/*
 * Builds relay WebSocket URLs for the agent, adb-agent and adb-client roles by appending a query
 * to a base and percent-encoding each string value, and masks the token parameter of a URL's
 * query.
 */
#include "relay/link_url.hpp"

#include <string>

namespace korvane {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Unreserved characters pass through; every other byte, including each byte of a multi-byte
    // UTF-8 sequence, becomes %XX in upper-case hex, e.g. a space (0x20) becomes %20.
    if (isUnreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string agentUrl(std::string_view base, std::string_view deviceId, std::string_view token) {
  std::string url(base);
  url += "/?role=agent&deviceId=";
  url += percentEncode(deviceId);
  url += "&token=";
  url += percentEncode(token);
  return url;
}

std::string adbAgentUrl(std::string_view base, std::string_view deviceId, std::string_view connId,
                        std::string_view token) {
  std::string url(base);
  url += "/?role=adb-agent&deviceId=";
  url += percentEncode(deviceId);
  url += "&connId=";
  url += percentEncode(connId);
  url += "&token=";
  url += percentEncode(token);
  return url;
}

std::string adbClientUrl(std::string_view base, std::uint16_t port, std::string_view token) {
  std::string url(base);
  url += "/?role=adb-client&port=";
  url += std::to_string(port);
  url += "&token=";
  url += percentEncode(token);
  return url;
}

std::string redactToken(std::string_view url) {
  // Works on the raw text rather than a parsed URL: it must also cover URLs that do not parse.
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  const auto fragment = url.find('#', query);
  const auto end = fragment == std::string_view::npos ? url.size() : fragment;

  std::string out(url.substr(0, query + 1));
  std::size_t pos = query + 1;
  // Walks the query one &-separated pair at a time up to the fragment or the end. A pair whose
  // name is exactly token gets its value masked, e.g. ?a=1&token=xyz#f becomes ?a=1&token=***#f;
  // pairs without = are copied unchanged.
  while (pos <= end) {
    auto next = url.find('&', pos);
    if (next == std::string_view::npos || next > end) next = end;
    const auto pair = url.substr(pos, next - pos);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "token")
      out += "token=***";
    else
      out += pair;
    if (next == end) break;
    out += '&';
    pos = next + 1;
  }
  // Re-appends the fragment, or nothing when there is none.
  out += url.substr(end);
  return out;
}

}  // namespace korvane
