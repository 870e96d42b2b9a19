#pragma once
// The desktop window: one window showing the control page. One implementation per platform
// (gtk/ on Linux; mac/ later), chosen by the build.
#include <string>

namespace korvane::shell {

struct WindowConfig {
  std::string url;  // the control page, e.g. "http://127.0.0.1:8765"
  std::string title = "Korvane Client";
  int width = 1000, height = 720;
  int minWidth = 680, minHeight = 520;
};

// Whether a window can be shown at all (on Linux: a display can be opened). On false, `why`
// says what is missing.
bool windowAvailable(std::string& why);

// Builds the window and runs the event loop on the calling (main) thread until the window is
// closed; returns the loop's exit code. When the window cannot be built, returns -1 and sets
// `error` to a description.
int runWindow(const WindowConfig& config, int& argc, char**& argv, std::string& error);

}  // namespace korvane::shell
