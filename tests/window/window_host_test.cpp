// The desktop window on its own (the korvane_window_host program), showing pages this test
// serves: its geometry and identity, closing, reloading after a content-process crash, the
// page's storage, clipboard shortcuts, and staying on the control page's origin.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "korvane/config.hpp"
#include "page_server.hpp"
#include "window_fixture.hpp"

namespace korvane::test {
namespace {

const char* const kPlainPage = R"(<!doctype html>
<html><head><style>html,body{margin:0;height:100%;background:#f5f5f7;font:14px sans-serif}</style>
</head><body><p>window test page</p>
<script>fetch('/report?loaded=' + Date.now());</script></body></html>)";

class WindowHost : public WindowFixture {
 protected:
  ChildProcess& startHost(const std::string& url) { return start({KORVANE_WINDOW_HOST, url}); }

  // Starts the host on the plain page and waits until it shows it.
  std::optional<Toplevel> openPlainPage(PageServer& server, ChildProcess*& child) {
    server.page("/", kPlainPage);
    child = &startHost(server.url());
    auto window = waitForWindow(*child);
    if (!window) return std::nullopt;
    if (!waitForColour(*window, kPageBackground, 0.9)) {
      ADD_FAILURE() << "the page never showed; requests seen: " << server.requests().size();
      return std::nullopt;
    }
    return window;
  }
};

TEST_F(WindowHost, OpensOneTitledCentredWindowThatShowsThePage) {
  PageServer server;
  ChildProcess* host = nullptr;
  const auto window = openPlainPage(server, host);
  ASSERT_TRUE(window);

  EXPECT_EQ(window->title, "Korvane Client");
  EXPECT_EQ(window->width, 1000);
  EXPECT_EQ(window->height, 720);
  EXPECT_EQ(window->minWidth, 680);
  EXPECT_EQ(window->minHeight, 520);
  EXPECT_NEAR(window->x, (display().width() - 1000) / 2, 1);
  EXPECT_NEAR(window->y, (display().height() - 720) / 2, 1);
  // Matched against the desktop entry's StartupWMClass.
  EXPECT_EQ(window->className, KORVANE_APP_ID);
  EXPECT_EQ(window->classClass, KORVANE_APP_ID);
  EXPECT_EQ(window->role, "korvane");

  // The page came from the server, asked for by a web view that names the program's version.
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.front().target, "/");
  EXPECT_NE(requests.front().userAgent.find("Korvane/" KORVANE_VERSION), std::string::npos)
      << requests.front().userAgent;

  EXPECT_TRUE(display().screenshot(screenshotPath("window-host-page")));
}

TEST_F(WindowHost, ShowsTheEnginesErrorPageWhenNothingAnswers) {
  // Nothing listens on this port: the window still opens, and what it shows is not the page,
  // which is what the colour checks of the other tests tell apart.
  const auto port = freePort();
  ChildProcess& host = startHost("http://127.0.0.1:" + std::to_string(port));
  const auto window = waitForWindow(host);
  ASSERT_TRUE(window);
  // The error page paints the window white, with its message.
  EXPECT_TRUE(waitForColour(*window, 0xffffff, 0.5));
  EXPECT_LT(display().shareOfColour(window->id, kPageBackground), 0.5);
  EXPECT_TRUE(display().screenshot(screenshotPath("window-host-error-page")));
  EXPECT_FALSE(host.ended()) << host.describe();
}

TEST_F(WindowHost, ClosingTheWindowEndsTheLoopWithStatusZero) {
  struct Way {
    const char* name;
    void (*close)(TestDisplay&, const Toplevel&);
  };
  const Way ways[] = {
      {"the window manager's close request",
       [](TestDisplay& d, const Toplevel& w) { d.requestClose(w.id); }},
      {"Ctrl+Q",
       [](TestDisplay& d, const Toplevel& w) {
         d.focus(w.id);
         d.keys("ctrl+q");
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    PageServer server;
    ChildProcess* host = nullptr;
    const auto window = openPlainPage(server, host);
    ASSERT_TRUE(window);
    way.close(display(), *window);
    ASSERT_TRUE(host->waitEnd(kExitWait)) << "still running after the close";
    EXPECT_EQ(host->describe(), "exit 0") << host->err();
    EXPECT_TRUE(display().toplevelsOf(host->pid()).empty());
  }
}

TEST_F(WindowHost, ReloadsThePageWhenItsContentProcessDies) {
  PageServer server;
  ChildProcess* host = nullptr;
  const auto window = openPlainPage(server, host);
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitFor([&] { return server.reports("loaded").size() == 1; }, kWindowWait));

  auto killContentProcesses = [&] {
    int killed = 0;
    for (const auto& [pid, name] : descendants(host->pid()))
      if (name.rfind("WebKitWebProces", 0) == 0 && ::kill(pid, SIGKILL) == 0) ++killed;
    return killed;
  };

  // The first death reloads at once, a second soon after it once a short pause has passed.
  for (std::size_t loads = 2; loads <= 3; ++loads) {
    SCOPED_TRACE("death " + std::to_string(loads - 1));
    ASSERT_GT(killContentProcesses(), 0) << "no web content process below the window's";
    EXPECT_TRUE(waitFor([&] { return server.reports("loaded").size() >= loads; }, kWindowWait))
        << "the page was not loaded again";
    EXPECT_TRUE(waitForColour(*window, kPageBackground, 0.9));
  }
  EXPECT_EQ(display().toplevelsOf(host->pid()).size(), 1u);
  EXPECT_FALSE(host->ended()) << host->describe();
}

TEST_F(WindowHost, PageStorageOutlivesTheProgramInTheUsersDataFolder) {
  PageServer server;
  server.page("/", R"(<!doctype html><html><body style="background:#f5f5f7"><script>
const seen = localStorage.getItem('korvane-config');
if (seen === null) localStorage.setItem('korvane-config', '{"port":"40123","token":"tok-5521"}');
fetch('/report?seen=' + encodeURIComponent(seen === null ? '(none)' : seen));
</script></body></html>)");

  for (const char* expected : {"(none)", R"({"port":"40123","token":"tok-5521"})"}) {
    SCOPED_TRACE(std::string("run expecting ") + expected);
    const std::size_t before = server.reports("seen").size();
    ChildProcess& host = startHost(server.url());
    const auto window = waitForWindow(host);
    ASSERT_TRUE(window);
    ASSERT_TRUE(waitFor([&] { return server.reports("seen").size() > before; }, kWindowWait));
    EXPECT_EQ(server.lastReport("seen"), expected);
    display().requestClose(window->id);
    ASSERT_TRUE(host.waitEnd(kExitWait));
    EXPECT_EQ(host.describe(), "exit 0");
  }

  // Kept under $XDG_DATA_HOME/korvane, where only the user may look (it holds the token).
  struct stat st {};
  ASSERT_EQ(::stat((home() + "/data/korvane").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(WindowHost, ClipboardShortcutsWorkInTextFields) {
  PageServer server;
  server.page("/", R"(<!doctype html><html><body style="background:#f5f5f7">
<input id="src" value="k-clip-4821"> <input id="dst">
<script>
const src = document.getElementById('src'), dst = document.getElementById('dst');
const report = (k, v) => fetch('/report?' + k + '=' + encodeURIComponent(v));
dst.addEventListener('input', () => report('dst', dst.value === '' ? '(empty)' : dst.value));
dst.addEventListener('focus', () => report('focus', 'dst'));
document.addEventListener('copy', () => report('copied', document.activeElement.id));
document.addEventListener('cut', () => report('cut', document.activeElement.id));
src.focus();
const waitForFocus = setInterval(() => {
  if (document.hasFocus()) { clearInterval(waitForFocus); report('focused', 'yes'); }
}, 50);
</script></body></html>)");
  ChildProcess& host = startHost(server.url());
  const auto window = waitForWindow(host);
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitFor([&] { return server.hits("/") > 0; }, kWindowWait));
  display().focus(window->id);
  ASSERT_TRUE(waitFor([&] { return server.lastReport("focused").has_value(); }, kWindowWait))
      << "the page never got the keyboard focus";

  auto reported = [&](const char* key, const std::string& value) {
    return waitFor([&] { return server.lastReport(key) == value; }, kWindowWait);
  };
  // Copy from one field, paste into the other.
  display().keys("ctrl+a");
  display().keys("ctrl+c");
  ASSERT_TRUE(reported("copied", "src"));
  display().keys("Tab");
  ASSERT_TRUE(reported("focus", "dst"));
  display().keys("ctrl+v");
  ASSERT_TRUE(reported("dst", "k-clip-4821")) << "Ctrl+V did not paste";
  // Cut empties the field and fills the clipboard, undo takes back the last paste.
  display().keys("ctrl+a");
  display().keys("ctrl+x");
  ASSERT_TRUE(reported("cut", "dst"));
  ASSERT_TRUE(reported("dst", "(empty)")) << "Ctrl+X did not cut";
  display().keys("ctrl+v");
  ASSERT_TRUE(reported("dst", "k-clip-4821")) << "the cut text was not on the clipboard";
  display().keys("ctrl+z");
  ASSERT_TRUE(reported("dst", "(empty)")) << "Ctrl+Z did not undo the paste";
  display().keys("ctrl+shift+z");
  ASSERT_TRUE(reported("dst", "k-clip-4821")) << "Ctrl+Shift+Z did not redo the paste";
  display().keys("ctrl+z");
  ASSERT_TRUE(reported("dst", "(empty)"));
  display().keys("ctrl+y");
  EXPECT_TRUE(reported("dst", "k-clip-4821")) << "Ctrl+Y did not redo the paste";
}

TEST_F(WindowHost, StaysOnTheOriginItWasOpenedOn) {
  PageServer server, elsewhere;
  elsewhere.page("/away", "<!doctype html><p>elsewhere</p>");
  server.page("/second", R"(<!doctype html><script>fetch('/report?second=1')</script>)");
  // Tries to leave for another origin, keeps reporting while it stays, and after a second moves
  // to another page of its own origin.
  server.page("/", R"(<!doctype html><html><body style="background:#f5f5f7"><script>
let ticks = 0;
location.href = ')" + elsewhere.url() + R"(/away';
const tick = setInterval(() => {
  const n = ++ticks;
  if (n === 10) clearInterval(tick);
  fetch('/report?tick=' + n).then(() => { if (n === 10) location.href = '/second'; });
}, 100);
</script></body></html>)");
  ChildProcess& host = startHost(server.url());
  ASSERT_TRUE(waitForWindow(host));
  ASSERT_TRUE(waitFor([&] { return server.lastReport("second").has_value(); }, kWindowWait))
      << "ticks seen: " << server.reports("tick").size();
  const auto ticks = server.reports("tick");
  EXPECT_NE(std::find(ticks.begin(), ticks.end(), "10"), ticks.end()) << "the page did not stay";
  EXPECT_EQ(elsewhere.requests().size(), 0u) << "the window left for another origin";
}

TEST_F(WindowHost, WithoutADisplayItSaysWhy) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* reason;
  };
  const Case cases[] = {
      {"no display variables", {}, "cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set"},
      {"a display that is not there", {{"DISPLAY", ":5987"}, {"GDK_BACKEND", "x11"}},
       "cannot open display DISPLAY=:5987"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess& host = start({KORVANE_WINDOW_HOST, "http://127.0.0.1:1"}, false, c.env);
    ASSERT_TRUE(host.waitEnd(kExitWait));
    EXPECT_EQ(host.describe(), "exit 70");
    EXPECT_NE(host.err().find(c.reason), std::string::npos) << host.err();
  }
}

}  // namespace
}  // namespace korvane::test
