// Runs the desktop window on its own, showing the URL given as the only argument, so that the
// window can be tested against pages the test serves. Exit status: the window's, or 70 when it
// could not be shown (the reason on standard error).
#include <cstdio>
#include <string>

#include "shell/shell.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  std::string why;
  if (!korvane::shell::windowAvailable(why)) {
    std::fprintf(stderr, "no window: %s\n", why.c_str());
    return 70;
  }
  korvane::shell::WindowConfig config;
  config.url = argv[1];
  std::string error;
  const int code = korvane::shell::runWindow(config, argc, argv, error);
  if (code < 0) {
    std::fprintf(stderr, "no window: %s\n", error.c_str());
    return 70;
  }
  return code;
}
