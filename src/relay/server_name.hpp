#pragma once
// How a link checks the relay host before it offers it to TLS. Light header, no Asio.
#include <string_view>

namespace korvane {

enum class ServerNameKind { Invalid, Dns, Ipv4, Ipv6 };

// Classifies a host as taken from a URL (IPv6 without its brackets): an IPv4 literal in dotted
// decimal, an IPv6 literal, or a DNS name (labels of 1 to 63 letters, digits, '-' or '_', not
// starting or ending with '-', at most 253 characters, an optional final dot, and a last label
// that is not all digits). Anything else is Invalid ("TLS error: Invalid DNS name").
ServerNameKind classifyServerName(std::string_view host);

}  // namespace korvane
