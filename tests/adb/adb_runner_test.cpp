/*
 * Tests the ADB device-list parser, the lossy UTF-8 decoder and the tool runner, against a fake
 * shell-script `adb` and against the installed one. Parser cases go through serialsAndModels,
 * which also checks that no parsed device comes back selected. FakeAdbTest gives each test its own
 * temporary folder that serves as both PATH and HOME, so the script written by fakeAdb is the only
 * `adb` found and can record its calls under $HOME. TearDown removes the folder. RealAdbTest
 * points ANDROID_ADB_SERVER_PORT at a free port and kills that server when it is done.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "adb/adb_runner.hpp"
#include "test_support.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using AdbRunner::parseDeviceList;

// Binary mode keeps CRLF line ends intact, so the noisy fixture reaches the parser exactly as
// stored.
std::string readData(const std::string& name) {
  std::ifstream in(std::string(KORVANE_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parser never sets `selected`; ticks come only from the app state during a refresh.
std::vector<std::pair<std::string, std::string>> serialsAndModels(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& d : parseDeviceList(text)) {
    EXPECT_FALSE(d.selected);
    out.emplace_back(d.serial, d.model);
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Rules pinned here: the first line is always dropped as a header, the state field must be exactly
// "device", and a missing model becomes "ADB Device". Example: "G device Model:no model:yes
// model:later" gives "yes", because "Model:" does not match and the first "model:" wins.
TEST(DeviceListTest, ParsesListings) {
  const struct {
    const char* name;
    std::string text;
    Pairs expected;
  } cases[] = {
      {"emulator with tab and blank line", readData("devices-emulator.txt"),
       {{"emulator-5554", "sdk_gphone64_x86_64"}}},
      {"daemon noise, CRLF, unauthorized, offline, empty model", readData("devices-noisy.txt"),
       {{"R58M123ABC", "SM_G973F"}, {"ZY22", ""}}},
      {"no model field", "List of devices attached\n0123456789\tdevice\n",
       {{"0123456789", "ADB Device"}}},
      {"first line dropped even when a device", "A device model:x\nB device model:y",
       {{"B", "y"}}},
      {"no final newline", "header\nC device model:Pixel_7", {{"C", "Pixel_7"}}},
      {"state must be exactly device", "h\nD Device\nE devices\nF device\n", {{"F", "ADB Device"}}},
      {"model prefix is case-sensitive, first match wins",
       "h\nG device Model:no model:yes model:later\n", {{"G", "yes"}}},
      {"unicode white space separates fields", "h\nH\u3000device\u00a0model:M\n", {{"H", "M"}}},
      {"duplicates kept", "h\nI device\nI device\n", {{"I", "ADB Device"}, {"I", "ADB Device"}}},
      {"leading white space", "h\n   J   device   \n", {{"J", "ADB Device"}}},
      {"markup in serial kept verbatim", "h\n<b>&x device model:<i>\n", {{"<b>&x", "<i>"}}},
      {"empty output", "", {}},
      {"header only", "List of devices attached\n", {}},
      {"one field lines", "h\nlonely\n\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(serialsAndModels(c.text), c.expected) << c.name;
}

// Each byte that cannot start or continue a valid sequence becomes one U+FFFD. A truncated but
// well-begun sequence collapses to a single mark, while an overlong, surrogate or out-of-range
// form gives one mark per byte.
TEST(DeviceListTest, LossyUtf8Decoding) {
  using AdbRunner::decodeUtf8Lossy;
  EXPECT_EQ(decodeUtf8Lossy("plain 中文"), "plain 中文");
  EXPECT_EQ(decodeUtf8Lossy("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(decodeUtf8Lossy("\xe4\xb8"), "\uFFFD");           // truncated sequence: one mark
  EXPECT_EQ(decodeUtf8Lossy("\xc0\xaf"), "\uFFFD\uFFFD");     // overlong
  EXPECT_EQ(decodeUtf8Lossy("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(decodeUtf8Lossy("\xf4\x90\x80\x80"), "\uFFFD\uFFFD\uFFFD\uFFFD");  // > U+10FFFF
  EXPECT_EQ(decodeUtf8Lossy("\xf0\x9f\x98\x80"), "\U0001F600");
  // A serial holding invalid bytes still parses, with replacement characters.
  auto devices = parseDeviceList(decodeUtf8Lossy("h\nbad\xfe device\n"));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].serial, "bad\uFFFD");
}

// A folder with a fake `adb` script, used through the tool's environment.
class FakeAdbTest : public ::testing::Test {
 protected:
  // The folder name joins the pid and the test name, so parallel runs and sibling tests never
  // share a `calls` file.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("korvane-adb-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    tool_.program = "adb";
    // This environment replaces the inherited one entirely: PATH holds only the folder, so a
    // missing script is reported as ENOENT, and HOME tells the script where to write `calls`.
    tool_.environment = {"PATH=" + dir_.string(), "HOME=" + dir_.string()};
  }
  void TearDown() override { fs::remove_all(dir_); }

  void fakeAdb(const std::string& body) {
    // The script resets its own PATH to the system folders so that head, printf and sleep still
    // resolve, even though the tool's PATH holds only the test folder.
    test::writeExecutable((dir_ / "adb").string(), "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
  }
  // Returns an empty string when the script never wrote anything.
  std::string calls() {
    std::ifstream in(dir_ / "calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  AdbTool tool_;
};

// A start failure leaves refreshDevices with an empty list: the earlier device list is cleared and
// nothing is logged.
TEST_F(FakeAdbTest, MissingToolIsACouldNotRun) {
  const auto error = AdbRunner::startServer(tool_);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "No such file or directory (os error 2)");

  AppState state;
  state.setDevices({{"X", "A", true}});
  EXPECT_TRUE(AdbRunner::refreshDevices(tool_, state).empty());
  EXPECT_TRUE(state.devices().empty());
  EXPECT_TRUE(state.logs.lines().empty());
}

// Owner read and write only, with no execute bit, so starting the script fails with EACCES (13).
TEST_F(FakeAdbTest, NotExecutableIsACouldNotRun) {
  std::ofstream(dir_ / "adb") << "#!/bin/sh\n";
  fs::permissions(dir_ / "adb", fs::perms::owner_read | fs::perms::owner_write);
  const auto error = AdbRunner::startServer(tool_);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Permission denied (os error 13)");
}

// The recorded argv, "start-server\ndevices\n-l\n", shows that refreshDevices runs start-server
// first and then `devices -l`. The listing still parses despite the stderr text and exit status 3.
// The header line appears only if stdin was empty.
TEST_F(FakeAdbTest, ArgumentsEmptyInputAndExitStatusIgnored) {
  // Records its argv one per line, checks stdin is empty, fails loudly: none of that matters.
  fakeAdb("for a in \"$@\"; do echo \"$a\" >> \"$HOME/calls\"; done\n"
          "if [ \"$1\" = devices ]; then\n"
          "  [ -z \"$(cat)\" ] && echo 'List of devices attached'; printf 'X\\tdevice model:A\\n';"
          "  echo 'some error' >&2; exit 3\n"
          "fi\nexit 1\n");
  AppState state;
  const auto list = AdbRunner::refreshDevices(tool_, state);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].serial, "X");
  EXPECT_EQ(calls(), "start-server\ndevices\n-l\n");
}

// 11 MB on stderr is far more than a pipe buffer, so the runner must drain both pipes together or
// the script would block before finishing. The size check shows that all of stderr was captured.
TEST_F(FakeAdbTest, ToolWritingMegabytesToStandardErrorDoesNotHang) {
  fakeAdb("head -c 8000000 /dev/zero >&2\n"
          "printf 'List of devices attached\\nBIG\\tdevice\\n'\n"
          "head -c 3000000 /dev/zero >&2\n");
  const ToolRun run = runTool(tool_, {"devices", "-l"});
  EXPECT_FALSE(run.startError);
  EXPECT_EQ(run.err.size(), 11000000u);
  EXPECT_EQ(parseDeviceList(run.out).size(), 1u);
}

// The backgrounded sleep inherits the output pipes. The runner must return when the script itself
// exits, well under the sleep's 30 s, and not wait for the pipes to reach EOF.
TEST_F(FakeAdbTest, DaemonHoldingThePipesDoesNotKeepUsWaiting) {
  // Like "adb start-server" launching the server: a child left behind keeps the pipes open.
  fakeAdb("echo started\n(sleep 30 &)\nexit 0\n");
  const auto start = std::chrono::steady_clock::now();
  const ToolRun run = runTool(tool_, {"start-server"});
  EXPECT_EQ(run.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// dup returns a descriptor without close-on-exec. The script probes /proc for it and for fd 2.
// Only "stderr\n" may appear: fd 2 is present, which shows the probe works, and the duplicated
// descriptor is absent.
TEST_F(FakeAdbTest, ToolInheritsNoDescriptorOfOurs) {
  const int inheritable = ::dup(STDIN_FILENO);  // an fd without close-on-exec
  fakeAdb("[ -e /proc/$$/fd/" + std::to_string(inheritable) + " ] && echo leaked > \"$HOME/calls\"\n"
          "[ -e /proc/$$/fd/2 ] && echo stderr >> \"$HOME/calls\"\n");
  runTool(tool_, {"start-server"});
  ::close(inheritable);
  EXPECT_EQ(calls(), "stderr\n");
}

// Ticks are carried over by serial, and the order follows the new listing. X keeps true, Y keeps
// false, Z arrives unticked with the default model, and GONE is dropped.
TEST_F(FakeAdbTest, RefreshCarriesTicksOverInListOrder) {
  fakeAdb("[ \"$1\" = devices ] && printf 'List of devices attached\\nX device model:A\\n"
          "Y device model:B\\nZ device\\n'\nexit 0\n");
  AppState state;
  state.setDevices({{"X", "A", true}, {"Y", "B", false}, {"GONE", "C", true}});
  const auto list = AdbRunner::refreshDevices(tool_, state);
  const std::vector<DeviceInfo> expected = {{"X", "A", true}, {"Y", "B", false}, {"Z", "ADB Device", false}};
  EXPECT_EQ(list, expected);
  EXPECT_EQ(state.devices(), expected);

  // A device that drops out of one listing comes back unticked.
  fakeAdb("[ \"$1\" = devices ] && printf 'h\\nY device\\n'\nexit 0\n");
  // X is absent from this listing, so its tick is lost; in the next listing it reappears with
  // selected false.
  AdbRunner::refreshDevices(tool_, state);
  fakeAdb("[ \"$1\" = devices ] && printf 'h\\nX device model:A\\n'\nexit 0\n");
  EXPECT_FALSE(AdbRunner::refreshDevices(tool_, state).at(0).selected);
}

// Each argument reaches the script as its own argv entry, never through a shell line, so "$(touch
// pwned)" is not expanded and no file appears.
TEST_F(FakeAdbTest, ArgumentsAreNeverAShellLine) {
  fakeAdb("printf '%s|' \"$@\" > \"$HOME/calls\"\n");
  runTool(tool_, {"a b", "$(touch pwned)", ";x"});
  EXPECT_EQ(calls(), "a b|$(touch pwned)|;x|");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

// Debian's real adb with no device attached: an empty list. Uses its own ADB server port.
TEST(RealAdbTest, NoDeviceAttachedGivesEmptyList) {
  // A free port keeps this test's adb server apart from any server on the default port.
  const auto port = std::to_string(test::freePort());
  const fs::path home = fs::temp_directory_path() / ("korvane-real-adb-" + port);
  fs::create_directories(home);
  AdbTool tool;
  tool.program = "adb";
  tool.environment = {std::string("PATH=") + std::getenv("PATH"), "HOME=" + home.string(),
                      "ANDROID_ADB_SERVER_PORT=" + port};
  AppState state;
  // An empty optional means the server started without error.
  EXPECT_FALSE(AdbRunner::startServer(tool));
  EXPECT_TRUE(AdbRunner::refreshDevices(tool, state).empty());
  // Stops the server on the private port before its HOME folder is removed.
  runTool(tool, {"kill-server"});
  fs::remove_all(home);
}

}  // namespace
}  // namespace korvane
