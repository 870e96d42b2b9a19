// Builds without a desktop window (KORVANE_BUILD_WINDOW=OFF): only --no-window runs.
#include "shell/shell.hpp"

namespace korvane::shell {

bool windowAvailable(std::string& why) {
  why = "this build has no desktop window";
  return false;
}

int runWindow(const WindowConfig&, int&, char**&, std::string& error) {
  error = "this build has no desktop window";
  return -1;
}

}  // namespace korvane::shell
