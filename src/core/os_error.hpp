#pragma once
#include <string>
#include <system_error>

namespace korvane {

// A system error as users see it everywhere: the system's description, then " (os error N)",
// e.g. "Connection refused (os error 111)".
std::string osErrorText(int errnoValue);
std::string osErrorText(const std::error_code& ec);

}  // namespace korvane
