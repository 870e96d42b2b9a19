#pragma once
// A private X server (Xvfb) for one test program, and what the tests ask of it: the windows a
// process shows, their pixels, keys typed as a user would, the window manager's close request,
// and screenshots. No window manager runs; windows place themselves.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace korvane::test {

struct Toplevel {
  unsigned long id = 0;
  std::string title;                  // _NET_WM_NAME, else WM_NAME
  std::string className, classClass;  // the two halves of WM_CLASS
  std::string role;                   // WM_WINDOW_ROLE
  int x = 0, y = 0, width = 0, height = 0;
  int minWidth = 0, minHeight = 0;    // from WM_NORMAL_HINTS; 0 when not given
};

class TestDisplay {
 public:
  // Starts Xvfb on a display number of its own choosing (screen 1280x900, 24 bits) and
  // connects to it. Throws std::runtime_error when it cannot.
  TestDisplay();
  ~TestDisplay();
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  const std::string& name() const;  // e.g. ":7"
  int width() const;
  int height() const;

  // Mapped top-level windows whose _NET_WM_PID is `pid`.
  std::vector<Toplevel> toplevelsOf(pid_t pid);
  // Asks the window to close, as a window manager does for its close button (WM_DELETE_WINDOW).
  void requestClose(unsigned long window);
  // Share of the window's pixels that have exactly the colour 0xRRGGBB; 0 when unreadable.
  double shareOfColour(unsigned long window, unsigned rgb);
  // Gives the window the keyboard focus.
  void focus(unsigned long window);
  // Presses and releases a key with modifiers, e.g. "ctrl+a", "ctrl+shift+z", "Tab".
  void keys(const std::string& combo);
  // Writes the whole screen to `path` (PNG); returns whether the file was made.
  bool screenshot(const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::test
