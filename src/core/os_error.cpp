#include "core/os_error.hpp"

#include <cstring>
#include <string_view>

namespace korvane {

std::string osErrorText(int errnoValue) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnoValue, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnoValue) + ")";
}

std::string osErrorText(const std::error_code& ec) {
  // Boost's error codes arrive through an adapter category that keeps the names.
  const std::string_view name = ec.category().name();
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      name == "system" || name == "generic")
    return osErrorText(ec.value());
  return ec.message();
}

}  // namespace korvane
