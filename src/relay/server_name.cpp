/*
 * Sorts a host into an IPv4 literal, an IPv6 literal, a DNS name or Invalid. The system address
 * parser is tried first for both families, and only text it rejects is checked label by label as a
 * name.
 */
#include "relay/server_name.hpp"

#include <arpa/inet.h>

#include <string>

namespace korvane {

namespace {

bool isLabelChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool isDnsName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool lastAllDigits = true;
  std::size_t start = 0;
  while (true) {
    const auto dot = name.find('.', start);
    const auto label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    // This is reset for each label, so after the loop it describes only the last one: "a.1" is
    // refused while "1.a" passes.
    lastAllDigits = true;
    for (const char c : label) {
      if (!isLabelChar(c)) return false;
      if (c < '0' || c > '9') lastAllDigits = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // "127.1" and the like are neither names nor (strict) addresses.
  return !lastAllDigits;
}

}  // namespace

ServerNameKind classifyServerName(std::string_view host) {
  if (host.empty() || host.find('\0') != std::string_view::npos) return ServerNameKind::Invalid;
  const std::string text(host);
  unsigned char addr[16];
  if (::inet_pton(AF_INET, text.c_str(), addr) == 1) return ServerNameKind::Ipv4;
  if (::inet_pton(AF_INET6, text.c_str(), addr) == 1) return ServerNameKind::Ipv6;
  return isDnsName(host) ? ServerNameKind::Dns : ServerNameKind::Invalid;
}

}  // namespace korvane
