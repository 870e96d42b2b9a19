#pragma once
#include <string_view>

namespace korvane {

// Built into the program from page/index.html and page/logo.svg.
std::string_view pageTemplate();
std::string_view logoSvg();

}  // namespace korvane
