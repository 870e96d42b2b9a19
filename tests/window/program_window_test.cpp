// The korvane program with its window: the control page shown in it, closing it while a mode
// runs, a taken control port, and running without any display.
#include <signal.h>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>

#include "korvane/config.hpp"
#include "page_server.hpp"
#include "window_fixture.hpp"

namespace korvane::test {
namespace {

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepting(std::uint16_t port) {
  try {
    sendRequest(port, "GET", "/", {}, std::chrono::seconds(5));
    return true;
  } catch (const std::runtime_error& e) {
    // A listener that is not HTTP (the local ADB entry) still accepted the connection.
    return std::string(e.what()).find(": connect:") == std::string::npos;
  }
}

// Sockets that `pid` shares with any process below it.
std::vector<std::string> socketsSharedWithHelpers(pid_t pid) {
  const auto own = socketInodes(pid);
  std::vector<std::string> shared;
  for (const auto& [child, name] : descendants(pid))
    for (unsigned long inode : socketInodes(child))
      if (std::find(own.begin(), own.end(), inode) != own.end())
        shared.push_back(name + " holds socket " + std::to_string(inode));
  return shared;
}

std::vector<pid_t> contentProcesses(pid_t pid) {
  std::vector<pid_t> found;
  for (const auto& [child, name] : descendants(pid))
    if (name.rfind("WebKitWebProces", 0) == 0) found.push_back(child);
  return found;
}

class KorvaneProgram : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    controlPort_ = freePort();
    entryPort_ = freePort();
    relayPort_ = freePort();  // nothing listens there: no test reaches a relay
  }

  std::vector<std::string> args(std::uint16_t controlPort, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {KORVANE_PROGRAM,  "--control-port", std::to_string(controlPort),
                                     "--entry-port",   std::to_string(entryPort_),
                                     "--relay-host",   "127.0.0.1:" + std::to_string(relayPort_)};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  std::uint16_t controlPort_ = 0, entryPort_ = 0, relayPort_ = 0;
};

TEST_F(KorvaneProgram, ShowsItsControlPageInItsWindow) {
  ChildProcess& korvane = start(args(controlPort_));
  const auto window = waitForWindow(korvane);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title, "Korvane Client");
  EXPECT_EQ(window->width, 1000);
  EXPECT_EQ(window->height, 720);
  EXPECT_EQ(window->minWidth, 680);
  EXPECT_EQ(window->minHeight, 520);

  // The page's light background covers most of the window; the engine's error page is white.
  EXPECT_TRUE(waitForColour(*window, kPageBackground, 0.3))
      << "share of the page background: " << display().shareOfColour(window->id, kPageBackground);
  EXPECT_TRUE(display().screenshot(screenshotPath("korvane-window")));
  EXPECT_EQ(korvane.err().find("local UI error"), std::string::npos) << korvane.err();
}

TEST_F(KorvaneProgram, ClosingTheWindowWhileConnectModeRunsEndsTheProcessAtOnce) {
  ChildProcess& korvane = start(args(controlPort_));
  const auto window = waitForWindow(korvane);
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitForColour(*window, kPageBackground, 0.3));

  const auto reply = sendRequest(controlPort_, "POST", "/api/start-client",
                                 R"({"port":40123,"token":"tok-window"})");
  ASSERT_EQ(reply.status, 200);
  ASSERT_EQ(nlohmann::json::parse(reply.body), nlohmann::json({{"ok", true}})) << reply.body;
  ASSERT_TRUE(waitFor([&] { return accepting(entryPort_); }, kWindowWait))
      << "connect mode's local entry is not listening";

  display().requestClose(window->id);
  ASSERT_TRUE(korvane.waitEnd(kExitWait)) << "still running after its window was closed";
  EXPECT_EQ(korvane.describe(), "exit 0") << korvane.err();
  EXPECT_FALSE(accepting(entryPort_));
  EXPECT_FALSE(accepting(controlPort_));
}

TEST_F(KorvaneProgram, ItsWebHelperProcessesHoldNoneOfItsSockets) {
  // The page's content process must not be able to accept connections on the control port or
  // the local entry, nor keep them open after the program has gone.
  ChildProcess& korvane = start(args(controlPort_));
  const auto window = waitForWindow(korvane);
  ASSERT_TRUE(window);
  ASSERT_TRUE(waitForColour(*window, kPageBackground, 0.3));
  EXPECT_THAT(socketsSharedWithHelpers(korvane.pid()), ::testing::IsEmpty());

  // Connect mode opens a listener after the helpers started; a content process started later,
  // for the reload after a crash, must not get it either.
  const auto reply = sendRequest(controlPort_, "POST", "/api/start-client",
                                 R"({"port":40123,"token":"tok-window"})");
  ASSERT_EQ(nlohmann::json::parse(reply.body), nlohmann::json({{"ok", true}})) << reply.body;
  ASSERT_TRUE(waitFor([&] { return accepting(entryPort_); }, kWindowWait));
  const auto crashed = contentProcesses(korvane.pid());
  ASSERT_FALSE(crashed.empty());
  for (pid_t pid : crashed) ::kill(pid, SIGKILL);
  ASSERT_TRUE(waitFor([&] {
    const auto now = contentProcesses(korvane.pid());
    return !now.empty() && std::find(crashed.begin(), crashed.end(), now.front()) == crashed.end();
  }, kWindowWait)) << "no new content process after the crash";
  EXPECT_TRUE(waitForColour(*window, kPageBackground, 0.3));
  EXPECT_THAT(socketsSharedWithHelpers(korvane.pid()), ::testing::IsEmpty());
}

TEST_F(KorvaneProgram, WithItsControlPortTakenTheWindowShowsWhatAnswersThere) {
  // Another program holds the port and serves a dark page of its own.
  PageServer other;
  other.page("/", R"(<!doctype html><html><body style="margin:0;height:100vh;background:#204060">
</body></html>)");
  ChildProcess& korvane = start(args(other.port()));
  ASSERT_TRUE(waitFor([&] { return korvane.err().find("local UI error: ") != std::string::npos; },
                      kWindowWait))
      << korvane.err();
  const auto window = waitForWindow(korvane);
  ASSERT_TRUE(window);
  EXPECT_TRUE(waitForColour(*window, 0x204060, 0.9));
  ASSERT_GE(other.hits("/"), 1u);
  EXPECT_NE(other.requests().front().userAgent.find("Korvane/" KORVANE_VERSION), std::string::npos);

  // One line, at the start of a line.
  std::istringstream lines(korvane.err());
  int count = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("local UI error: ", 0) == 0) ++count;
  EXPECT_EQ(count, 1) << korvane.err();

  display().requestClose(window->id);
  ASSERT_TRUE(korvane.waitEnd(kExitWait));
  EXPECT_EQ(korvane.describe(), "exit 0");
}

TEST_F(KorvaneProgram, WithoutAWindowItServesThePageWithNoDisplayAtAll) {
  for (const int stopSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(stopSignal));
    const auto port = freePort();
    ChildProcess& korvane = start(args(port, {"--no-window"}), /*withDisplay=*/false);
    const std::string address = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(waitFor([&] { return korvane.out().find(address) != std::string::npos; },
                        kWindowWait))
        << korvane.describe() << "\n" << korvane.err();
    HttpReply page;
    ASSERT_TRUE(waitFor([&] {
      try {
        page = sendRequest(port, "GET", "/");
        return true;
      } catch (const std::runtime_error&) {
        return false;  // not listening yet
      }
    }, kWindowWait));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    EXPECT_FALSE(korvane.ended()) << korvane.describe();

    korvane.signal(stopSignal);
    ASSERT_TRUE(korvane.waitEnd(kExitWait));
    EXPECT_EQ(korvane.describe(), "exit 0");
  }
}

TEST_F(KorvaneProgram, WithoutADisplayAndWithoutTheFlagItFailsNamingTheFlag) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"no display variables", {}},
      {"a display that is not there", {{"DISPLAY", ":5987"}, {"GDK_BACKEND", "x11"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess& korvane = start(args(freePort()), /*withDisplay=*/false, c.env);
    ASSERT_TRUE(korvane.waitEnd(kExitWait));
    EXPECT_EQ(korvane.describe(), "signal 6 (Aborted)");
    const std::string err = korvane.err();
    EXPECT_NE(err.find("error running Korvane: cannot open display"), std::string::npos) << err;
    EXPECT_NE(err.find("--no-window"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace korvane::test
