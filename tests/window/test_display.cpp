/*
 * Starts a private Xvfb server in a process group of its own, connects to it with Xlib, and
 * answers the tests' questions about the windows on it. All methods share the one Display
 * connection held in Impl, which start() must open before anything else is used. The Impl
 * destructor closes that connection and then terminates and reaps the server. toplevelsOf reads
 * window-manager properties from the root window's direct children, requestClose sends
 * WM_DELETE_WINDOW as a client message, shareOfColour reads back pixels, and keys injects key
 * events through XTEST. screenshot runs the external import tool against the same display name.
 */
#include "test_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvane::test {
namespace {

// Windows come and go while the tests look at them; a vanished window is not an error here.
int ignoreXErrors(Display*, XErrorEvent*) { return 0; }

// Reads at most 1024 32-bit units (4096 bytes), so longer text is cut off. Returns "" unless the
// call succeeds with 8-bit data.
std::string textProperty(Display* dpy, Window w, Atom property, Atom type) {
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  if (XGetWindowProperty(dpy, w, property, 0, 1024, False, type, &actualType, &format, &count,
                         &after, &data) == Success &&
      data && format == 8)
    text.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return text;
}

// Returns -1 when the property is absent or malformed; since pids are positive, a window without a
// pid never matches. Xlib hands back format-32 data as an array of long, so one unsigned long is
// read.
long cardinalProperty(Display* dpy, Window w, Atom property) {
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long value = -1;
  if (XGetWindowProperty(dpy, w, property, 0, 1, False, XA_CARDINAL, &actualType, &format, &count,
                         &after, &data) == Success &&
      data && format == 32 && count == 1)
    value = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return value;
}

// Runs a command found through PATH, with stdin and stdout on /dev/null, and waits for it. Returns
// its exit code, which is 127 when exec fails, or -1 when fork fails or the command ended by a
// signal.
int run(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

struct TestDisplay::Impl {
  pid_t server = -1;
  std::string name;
  Display* dpy = nullptr;

  // The connection is closed before the server is killed. waitpid reaps Xvfb so no zombie remains,
  // and server > 0 skips this when fork never produced a child.
  ~Impl() {
    if (dpy) XCloseDisplay(dpy);
    if (server > 0) {
      ::kill(server, SIGTERM);
      int status = 0;
      ::waitpid(server, &status, 0);
    }
  }

  void start() {
    // Xvfb picks a free display number and writes it to the descriptor we pass.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    server = ::fork();
    if (server < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (server == 0) {
      ::close(fds[0]);
      ::setpgid(0, 0);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      // The write end is passed by number as text; it survives exec because pipe() does not set
      // close-on-exec.
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x900x24",
               "-nolisten", "tcp", "-noreset", "+extension", "XTEST", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Reads until a newline, with one 60-second deadline overall; each poll waits only for the
    // time left. End of file (Xvfb exited, e.g. 127 after a failed exec) or the deadline leaves
    // the loop with no newline.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (number.find('\n') == std::string::npos) {
      pollfd p{fds[0], POLLIN, 0};
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
      if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos)
      throw std::runtime_error("Xvfb did not start (is it installed?)");
    // E.g. "7\n" becomes ":7".
    name = ":" + number.substr(0, number.find('\n'));
    dpy = XOpenDisplay(name.c_str());
    if (!dpy) throw std::runtime_error("cannot connect to Xvfb on " + name);
    // The handler is process-wide, so errors from windows that vanish mid-query do not abort the
    // tests.
    XSetErrorHandler(ignoreXErrors);
    int event = 0, error = 0, major = 0, minor = 0;
    // keys() depends on XTEST to inject events.
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor))
      throw std::runtime_error("Xvfb has no XTEST extension");
  }

  Atom atom(const char* n) { return XInternAtom(dpy, n, False); }

  // Throws when the server's keymap has no keycode for the keysym.
  void tap(KeySym sym, bool down) {
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    if (code == 0) throw std::runtime_error("no key for " + std::string(XKeysymToString(sym)));
    XTestFakeKeyEvent(dpy, code, down ? True : False, CurrentTime);
  }
};

TestDisplay::TestDisplay() : impl_(std::make_unique<Impl>()) { impl_->start(); }
TestDisplay::~TestDisplay() = default;

const std::string& TestDisplay::name() const { return impl_->name; }
int TestDisplay::width() const { return DisplayWidth(impl_->dpy, DefaultScreen(impl_->dpy)); }
int TestDisplay::height() const { return DisplayHeight(impl_->dpy, DefaultScreen(impl_->dpy)); }

// Only the root window's direct children are examined; with no window manager, clients' top-level
// windows are not reparented into frames. A window must be viewable and carry _NET_WM_PID equal to
// pid.
std::vector<Toplevel> TestDisplay::toplevelsOf(pid_t pid) {
  Display* dpy = impl_->dpy;
  std::vector<Toplevel> found;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return found;
  const Atom pidAtom = impl_->atom("_NET_WM_PID");
  const Atom nameAtom = impl_->atom("_NET_WM_NAME");
  const Atom utf8 = impl_->atom("UTF8_STRING");
  for (unsigned i = 0; i < count; ++i) {
    const Window w = children[i];
    XWindowAttributes attrs{};
    // A failed attribute read, such as for a window that has just vanished, also skips the window.
    if (!XGetWindowAttributes(dpy, w, &attrs) || attrs.map_state != IsViewable) continue;
    if (cardinalProperty(dpy, w, pidAtom) != pid) continue;
    Toplevel t;
    t.id = w;
    t.title = textProperty(dpy, w, nameAtom, utf8);
    if (t.title.empty()) t.title = textProperty(dpy, w, XA_WM_NAME, XA_STRING);
    t.role = textProperty(dpy, w, impl_->atom("WM_WINDOW_ROLE"), XA_STRING);
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint)) {
      t.className = hint.res_name ? hint.res_name : "";
      t.classClass = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    // Since the parent is the root, x and y are screen coordinates.
    t.x = attrs.x;
    t.y = attrs.y;
    t.width = attrs.width;
    t.height = attrs.height;
    XSizeHints hints{};
    long supplied = 0;
    // The minimum size is taken only when PMinSize is set; otherwise both stay 0.
    if (XGetWMNormalHints(dpy, w, &hints, &supplied) && (hints.flags & PMinSize)) {
      t.minWidth = hints.min_width;
      t.minHeight = hints.min_height;
    }
    found.push_back(t);
  }
  if (children) XFree(children);
  return found;
}

// The ICCCM close request puts WM_DELETE_WINDOW in l[0] and a timestamp in l[1]. With an empty
// event mask, XSendEvent delivers the event to the client that created the window. XSync only
// ensures the server has it; the client acts on it later.
void TestDisplay::requestClose(unsigned long window) {
  Display* dpy = impl_->dpy;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = impl_->atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(impl_->atom("WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, window, False, NoEventMask, &event);
  XSync(dpy, False);
}

// Returns 0 for a window that is gone or unmapped. Each pixel's channels are pulled out with the
// visual's masks and repacked as 0xRRGGBB, so with masks 0xff0000, 0xff00 and 0xff, pixel 0x204060
// gives 0x20, 0x40, 0x60 and compares equal to rgb 0x204060.
double TestDisplay::shareOfColour(unsigned long window, unsigned rgb) {
  Display* dpy = impl_->dpy;
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(dpy, window, &attrs) || attrs.map_state != IsViewable) return 0;
  XImage* image = XGetImage(dpy, window, 0, 0, static_cast<unsigned>(attrs.width),
                            static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
  if (!image) return 0;
  // Shifts the masked bits down by the mask's lowest set bit; a zero mask yields 0.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    if (!mask) return 0ul;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    return (pixel & mask) >> shift;
  };
  std::size_t same = 0;
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      const unsigned long c = (channel(p, image->red_mask) << 16) |
                              (channel(p, image->green_mask) << 8) | channel(p, image->blue_mask);
      if (c == rgb) ++same;
    }
  const double share = static_cast<double>(same) / (static_cast<double>(image->width) * image->height);
  XDestroyImage(image);
  return share;
}

void TestDisplay::focus(unsigned long window) {
  XRaiseWindow(impl_->dpy, window);
  // No window manager runs, so focus is set directly. RevertToParent returns focus to the parent,
  // here the root, if the window is unmapped.
  XSetInputFocus(impl_->dpy, window, RevertToParent, CurrentTime);
  XSync(impl_->dpy, False);
}

// Splits on '+': every part but the last must be ctrl, shift or alt. The last part is an X keysym
// name, such as "a", "Tab" or "Return". "ctrl+shift+z" presses Control_L, then Shift_L, then z,
// releases z, and then releases Shift_L and Control_L.
void TestDisplay::keys(const std::string& combo) {
  std::vector<KeySym> held;
  std::stringstream parts(combo);
  std::string part, key;
  std::vector<std::string> names;
  while (std::getline(parts, part, '+')) names.push_back(part);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (names[i] == "ctrl") held.push_back(XK_Control_L);
    else if (names[i] == "shift") held.push_back(XK_Shift_L);
    else if (names[i] == "alt") held.push_back(XK_Alt_L);
    else throw std::runtime_error("unknown modifier " + names[i]);
  }
  const KeySym sym = XStringToKeysym(names.back().c_str());
  if (sym == NoSymbol) throw std::runtime_error("unknown key " + names.back());
  for (KeySym m : held) impl_->tap(m, true);
  impl_->tap(sym, true);
  impl_->tap(sym, false);
  for (auto m = held.rbegin(); m != held.rend(); ++m) impl_->tap(*m, false);
  // Flushes the faked events to the server before returning.
  XSync(impl_->dpy, False);
}

// The old file is removed first, so a stale one cannot pass for success. Success needs import to
// exit 0 and leave a non-empty file of the whole root window.
bool TestDisplay::screenshot(const std::string& path) {
  ::unlink(path.c_str());
  if (run({"import", "-display", impl_->name, "-window", "root", path}) != 0) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace korvane::test
