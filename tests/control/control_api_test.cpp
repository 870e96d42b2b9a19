/*
 * Calls handleRequest directly, with no sockets, to pin down the control API: routing, the exact
 * status JSON, Host and Origin checks, body validation, and the order of checks in start-server
 * and start-client. ApiTest builds a ControlContext over the long-lived app state, with a fake
 * `adb` listing devices X and Y, a relay address where nothing listens, and entry port 0. TearDown
 * stops both modes and removes the folder. lastLog strips the log prefix up to " | ", so tests
 * compare the message text alone.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "lasting_state.hpp"
#include "control/control_api.hpp"
#include "test_support.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Byte-exact: the keys are in alphabetical order with no spaces, and the same initial text fills
// all three status fields.
constexpr const char* kFreshStatus =
    R"({"clientError":false,"clientRunning":false,"clientStatusText":"空闲","devices":[],)"
    R"("error":false,"logs":[],"ok":true,"serverError":false,"serverRunning":false,)"
    R"("serverStatusText":"空闲","statusText":"空闲"})";

// Must match the port in the Host header that `request` sends; the Host check compares against
// this port.
constexpr std::uint16_t kPort = 8765;

// A control context over a fresh state, with a fake `adb` and a relay nobody listens on.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("korvane-api-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    settings_.adb.environment = {"PATH=" + dir_.string(), "HOME=" + dir_.string()};
    // Nothing listens on loopback port 1, so every relay attempt fails with "Connection refused",
    // which StartServerSharesTheTickedDevicesThatArePresent waits for.
    settings_.endpoints.relayHost = "127.0.0.1:1";
    settings_.endpoints.entryPort = 0;  // any free port
    // X carries a model field; Y has none and so gets the default model.
    fakeAdb("X device model:Pixel_7", "Y device");
    context_.emplace(ControlContext{state_, settings_, kPort, "<page>"});
  }
  void TearDown() override {
    ControlApi::stopServer(*context_);
    ControlApi::stopClient(*context_);
    fs::remove_all(dir_);
  }

  // The script answers `devices` with a header and the two given lines; every other subcommand
  // exits 0 silently.
  void fakeAdb(const std::string& line1 = "", const std::string& line2 = "") {
    test::writeExecutable((dir_ / "adb").string(),
                          "#!/bin/sh\n[ \"$1\" = devices ] && printf 'List of devices attached\\n" +
                              line1 + "\\n" + line2 + "\\n'\nexit 0\n");
  }

  HttpReply request(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    // A matching Host and no Origin, so every request here passes the cross-site check.
    return handleRequest({method, target, body, "127.0.0.1:8765", std::nullopt}, *context_);
  }
  json post(const std::string& target, const std::string& body) {
    return json::parse(request("POST", target, body).body);
  }
  // Log lines have the form "<prefix> | <message>". Returns "" when nothing has been logged.
  std::string lastLog() {
    auto lines = state_.logs.lines();
    if (lines.empty()) return "";
    const auto& last = lines.back();
    return last.substr(last.find(" | ") + 3);
  }

  fs::path dir_;
  AppState& state_ = test::lastingAppState();  // detached mode threads may outlive the test
  ControlSettings settings_;
  std::optional<ControlContext> context_;
};

// Query strings are ignored, but the path must match exactly: case-sensitive, no percent-decoding,
// no trailing slash. Only "/" cares about the method (GET only); the API routes accept any method.
TEST_F(ApiTest, RouteTable) {
  const std::string notFound = R"({"error":true,"ok":false,"statusText":"错误：找不到页面"})";
  const struct {
    const char* method;
    const char* target;
    const char* kind;  // status, page, notfound, ok
  } cases[] = {
      {"GET", "/api/status", "status"},        {"GET", "/api/status?x=1", "status"},
      {"POST", "/api/status", "status"},       {"DELETE", "/api/status", "status"},
      {"GET", "/", "page"},                    {"GET", "/?lang=en", "page"},
      {"HEAD", "/", "notfound"},               {"POST", "/", "notfound"},
      {"GET", "/index.html", "notfound"},      {"GET", "/api/status/", "notfound"},
      {"GET", "/API/STATUS", "notfound"},      {"GET", "/api/%73tatus", "notfound"},
      {"GET", "/api/stop-server", "ok"},       {"PUT", "/api/stop-client?x", "ok"},
      {"GET", "/api/refresh-devices", "status"},
  };
  for (const auto& c : cases) {
    const HttpReply r = request(c.method, c.target);
    const std::string kind = c.kind;
    // Not-found answers are also status 200 here; only the body tells them apart.
    EXPECT_EQ(r.status, 200u) << c.method << " " << c.target;
    if (kind == "page") {
      EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
      EXPECT_EQ(r.body, "<page>");
      continue;
    }
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8") << c.target;
    if (kind == "notfound") {
      EXPECT_EQ(r.body, notFound) << c.method << " " << c.target;
    } else if (kind == "ok") {
      EXPECT_EQ(r.body, R"({"ok":true})") << c.target;
    } else if (kind == "status") {
      EXPECT_TRUE(json::parse(r.body).contains("statusText")) << c.target;
    }
  }
}

// Key order and spacing are part of the contract, so the comparison is on raw bytes, not parsed
// JSON.
TEST_F(ApiTest, FreshStatusDocumentByteForByte) {
  EXPECT_EQ(request("GET", "/api/status").body, kFreshStatus);
}

// An error flag needs the full two-character error word; the first character alone does not count.
// The top-level `error` follows the server status: it stays false while only the client is in
// error.
TEST_F(ApiTest, ErrorFlagsNeedTheWholeErrorWord) {
  state_.setServerStatus("错");
  state_.setClientStatus("错误：请输入访问令牌");
  auto doc = json::parse(statusDocument(state_));
  EXPECT_FALSE(doc["serverError"]);
  EXPECT_FALSE(doc["error"]);
  EXPECT_TRUE(doc["clientError"]);
  state_.setServerStatus("错误：请输入访问令牌");
  doc = json::parse(statusDocument(state_));
  EXPECT_TRUE(doc["serverError"]);
  EXPECT_TRUE(doc["error"]);
}

TEST_F(ApiTest, StatusDocumentKeepsNonAsciiAndEscapesControls) {
  state_.setDevices({{"S\"1", "型号\n", true}});
  state_.logs.append("中文 \x01");
  const std::string body = statusDocument(state_);
  EXPECT_NE(body.find(R"({"model":"型号\n","selected":true,"serial":"S\"1"})"), std::string::npos);
  EXPECT_NE(body.find("中文 \\u0001"), std::string::npos);
}

TEST_F(ApiTest, ForeignHostOrOriginIsRefusedAndChangesNothing) {
  const std::string refused = R"({"error":true,"ok":false,"statusText":"错误：拒绝跨站请求"})";
  const struct {
    std::optional<std::string> host, origin;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8765", std::nullopt, true},
      {"localhost:8765", std::nullopt, true},
      {"LOCALHOST:8765", "http://localhost:8765", true},
      {"127.0.0.1:8765", "http://127.0.0.1:8765", true},
      {"127.0.0.1:8765", "http://evil.example", false},
      {"127.0.0.1:8765", "null", false},
      {"127.0.0.1:8765", "http://127.0.0.1:9999", false},
      {"127.0.0.1:8765", "https://127.0.0.1:8765", false},
      {"evil.example:8765", std::nullopt, false},  // DNS rebinding
      {"127.0.0.1", std::nullopt, false},
      {"127.0.0.1:8766", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const HttpReply r = handleRequest(
        {"POST", "/api/start-client", R"({"token":"t","port":22000})", c.host, c.origin}, *context_);
    if (c.allowed) {
      EXPECT_EQ(r.status, 200u);
      ControlApi::stopClient(*context_);
    } else {
      EXPECT_EQ(r.status, 403u) << c.host.value_or("-") << " " << c.origin.value_or("-");
      EXPECT_EQ(r.body, refused);
      EXPECT_FALSE(state_.clientRunning);
    }
  }
  // A refused stop must leave both the status text and the log length unchanged, so the refusal
  // happens before any handler runs.
  state_.setClientStatus("空闲");
  const auto lines = state_.logs.lines().size();
  handleRequest({"GET", "/api/stop-server", "", "evil:8765", std::nullopt}, *context_);
  EXPECT_EQ(state_.serverStatus(), "空闲");
  EXPECT_EQ(state_.logs.lines().size(), lines);
}

// Empty, blank, truncated, trailing-garbage and two-document bodies all get the same reply, keyed
// to the route's own status field (serverStatusText or clientStatusText).
TEST_F(ApiTest, BadBodiesGetTheBadBodyReplyAndChangeNothing) {
  const std::string serverBad = R"({"error":true,"ok":false,"serverStatusText":"错误：参数无效"})";
  const std::string clientBad = R"({"clientStatusText":"错误：参数无效","error":true,"ok":false})";
  for (const std::string body : {"", " ", R"({"token":"t")", R"({"token":"t"} x)", "{}{}", "[1,",
                                 "tru", "'x'"}) {
    EXPECT_EQ(request("POST", "/api/start-server", body).body, serverBad) << body;
    EXPECT_EQ(request("POST", "/api/start-client", body).body, clientBad) << body;
  }
  // A GET never carries a body: a bad body, even when one was sent.
  EXPECT_EQ(request("GET", "/api/start-client", R"({"token":"t","port":1})").body, clientBad);
  // None of the bad requests changed anything: the status is still byte-for-byte fresh.
  EXPECT_EQ(request("GET", "/api/status").body, kFreshStatus);
}

// The order of checks here is: already running, then token, then starting the tool, then nothing
// ticked, then ticked devices missing. A non-string token counts as missing, but a token of blanks
// passes.
TEST_F(ApiTest, StartServerChecksInOrder) {
  // Running first, whatever else is wrong.
  state_.serverRunning = true;
  auto reply = post("/api/start-server", "{}");
  EXPECT_EQ(reply["serverStatusText"], "错误：共享模式已经运行");
  EXPECT_TRUE(reply["serverRunning"]);
  EXPECT_TRUE(reply["serverError"]);
  EXPECT_EQ(lastLog(), "共享模式已经运行");
  state_.serverRunning = false;

  // Valid JSON that is not an object reads as no keys; a token of blanks is a token.
  EXPECT_EQ(post("/api/start-server", "[1]")["serverStatusText"], "错误：请输入访问令牌");
  EXPECT_EQ(post("/api/start-server", R"({"token":5,"selected":["X"]})")["serverStatusText"],
            "错误：请输入访问令牌");
  EXPECT_EQ(lastLog(), "请输入访问令牌");

  // Nothing ticked: the tool still ran and the reply shows the refreshed devices.
  reply = post("/api/start-server", R"({"token":"  ","selected":[]})");
  EXPECT_EQ(reply["serverStatusText"], "错误：请先勾选要共享的设备");
  ASSERT_EQ(reply["devices"].size(), 2u);
  EXPECT_EQ(reply["devices"][0], json::parse(R"({"model":"Pixel_7","selected":false,"serial":"X"})"));

  // Non-string entries and unknown serials match no device, so the present-device check fails and
  // the server does not start.
  reply = post("/api/start-server", R"({"token":"t","selected":["NOPE",7,null]})");
  EXPECT_EQ(reply["serverStatusText"], "错误：勾选的设备当前不可用，请刷新设备");
  EXPECT_FALSE(state_.serverRunning);

  // With the script gone, the tool start fails before any device check, so the error carries the
  // OS message instead of the missing-device text.
  fs::remove(dir_ / "adb");
  reply = post("/api/start-server", R"({"token":"t","selected":["X"]})");
  EXPECT_EQ(reply["serverStatusText"], "错误：无法启动本机 ADB：No such file or directory (os error 2)");
  EXPECT_EQ(lastLog(), "无法启动本机 ADB：No such file or directory (os error 2)");
}

// Extra keys are ignored, and duplicate or unknown serials are dropped, so only Y is shared. X
// stays listed but unticked.
TEST_F(ApiTest, StartServerSharesTheTickedDevicesThatArePresent) {
  const auto reply = request("POST", "/api/start-server",
                             R"({"token":"t","selected":["Y","MISSING","Y"],"extra":1})");
  EXPECT_EQ(reply.body, R"({"ok":true})");
  EXPECT_TRUE(state_.serverRunning);
  EXPECT_EQ(state_.serverStatus(), "共享模式运行中");
  // The agent runs on its own thread, so its log line is polled for, not expected at once.
  EXPECT_TRUE(test::waitFor([&] {
    for (const auto& line : state_.logs.lines())
      if (line.find("发现 1 台本地设备，开始连接远程中继") != std::string::npos) return true;
    return false;
  }));
  const std::vector<DeviceInfo> expected = {{"X", "Pixel_7", false}, {"Y", "ADB Device", true}};
  EXPECT_EQ(state_.devices(), expected);

  // The relay is unreachable: the agent logs its failure with the device's serial.
  EXPECT_TRUE(test::waitFor([&] {
    for (const auto& line : state_.logs.lines())
      if (line.find("Y: 中继连接失败：IO error: Connection refused (os error 111)") != std::string::npos)
        return true;
    return false;
  }));

  // Refused while running; the running mode goes on.
  EXPECT_EQ(post("/api/start-server", R"({"token":"t","selected":["Y"]})")["serverStatusText"],
            "错误：共享模式已经运行");
  EXPECT_TRUE(state_.serverRunning);

  // The stop sets the stopped text, logs, and marks the share run stopped.
  EXPECT_EQ(request("GET", "/api/stop-server").body, R"({"ok":true})");
  EXPECT_FALSE(state_.serverRunning);
  EXPECT_EQ(state_.serverStatus(), "共享模式已停止");
  EXPECT_EQ(lastLog(), "本地设备共享已停止");
  EXPECT_TRUE(state_.shareRun()->stopped());
  EXPECT_EQ(state_.devices(), expected);  // a stop leaves the list and the ticks alone
}

// The port must be a JSON integer from 1 to 65535. Strings, fractions including 1.0, exponents,
// -0, null and values beyond 64 bits are all rejected with the same text.
TEST_F(ApiTest, StartClientPortRules) {
  const struct {
    const char* port;
    bool accepted;
  } cases[] = {
      {"0", false},      {"-1", false},         {"1.5", false},  {"\"22000\"", false},
      {"65536", false},  {"70000", false},      {"1e3", false},  {"-0", false},
      {"1.0", false},    {"18446744073709551616", false},      {"null", false},
      {"1", true},       {"65535", true},       {"22000", true},
  };
  for (const auto& c : cases) {
    const auto reply = post("/api/start-client", std::string(R"({"token":"t","port":)") + c.port + "}");
    if (c.accepted) {
      EXPECT_EQ(reply, json::parse(R"({"ok":true})")) << c.port;
      EXPECT_EQ(state_.clientStatus(), "连接模式运行中");
      // On success the log names the remote port and the local address it is mapped to.
      EXPECT_TRUE(lastLog().starts_with(std::string("远程端口 ") + c.port + " 已映射到本机 ")) << lastLog();
      ControlApi::stopClient(*context_);
    } else {
      EXPECT_EQ(reply["clientStatusText"], "错误：请输入有效的远程端口") << c.port;
      EXPECT_EQ(lastLog(), "请输入有效的远程端口");
      EXPECT_FALSE(state_.clientRunning);
    }
  }
  // With both keys missing, the token error wins, so the token is checked before the port.
  EXPECT_EQ(post("/api/start-client", "{}")["clientStatusText"], "错误：请输入访问令牌");
}

// The running check precedes validation: an empty token and port 0 still yield the already-running
// error.
TEST_F(ApiTest, StartClientRunningCheckComesFirst) {
  ASSERT_EQ(post("/api/start-client", R"({"token":"t","port":22000})"), json::parse(R"({"ok":true})"));
  const auto reply = post("/api/start-client", R"({"token":"","port":0})");
  EXPECT_EQ(reply["clientStatusText"], "错误：连接模式已经运行");
  EXPECT_TRUE(reply["clientRunning"]);
  EXPECT_EQ(lastLog(), "连接模式已经运行");
}

// A loopback socket that is already listening occupies the entry port, so start-client fails on
// bind. The EADDRINUSE text goes to both the status and the log, and the client stays stopped.
TEST_F(ApiTest, StartClientWithTheEntryTaken) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // getsockname reports the port the kernel chose for the bind to port 0.
  context_->settings.endpoints.entryPort = ntohs(addr.sin_port);

  const auto reply = post("/api/start-client", R"({"token":"t","port":22000})");
  EXPECT_EQ(reply["clientStatusText"], "错误：本机 ADB 入口不可用：Address already in use (os error 98)");
  EXPECT_EQ(lastLog(), "本机 ADB 入口不可用：Address already in use (os error 98)");
  EXPECT_FALSE(state_.clientRunning);
  ::close(fd);
}

// Stopping an idle mode still answers ok, writes the stopped text and logs. The stop routes ignore
// any body.
TEST_F(ApiTest, StopsWhenIdleStillWriteTextAndLog) {
  EXPECT_EQ(request("POST", "/api/stop-client").body, R"({"ok":true})");
  EXPECT_EQ(state_.clientStatus(), "连接模式已停止");
  EXPECT_EQ(lastLog(), "远程设备连接已停止");
  EXPECT_EQ(request("DELETE", "/api/stop-server", "garbage").body, R"({"ok":true})");
  EXPECT_EQ(state_.serverStatus(), "共享模式已停止");
  EXPECT_EQ(lastLog(), "本地设备共享已停止");
}

// The relay host replaces the placeholder and is HTML-escaped, so the raw "<b>&" never appears in
// the page.
TEST(PageTest, RelayHostIsFilledInEscaped) {
  const std::string page = buildPage("relay.example:443");
  EXPECT_NE(page.find("relay.example:443"), std::string::npos);
  EXPECT_EQ(page.find("__KORVANE_RELAY_HOST__"), std::string::npos);
  EXPECT_EQ(buildPage("<b>&").find("<b>&"), std::string::npos);
  EXPECT_EQ(logoSvg().substr(0, 1), "<");
}

}  // namespace
}  // namespace korvane
