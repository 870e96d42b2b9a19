// An ADB client on one "computer" uses a device attached to another, through korvane-relay.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "lasting_state.hpp"
#include "adb_harness.hpp"
#include "control/control_server.hpp"
#include "test_support.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::runCommand;

// Written to the relay's tokens file and sent in JSON bodies. It mixes URL-reserved characters
// with a multibyte UTF-8 character, and the first test checks that it appears in no log line.
constexpr const char* kToken = "e2e token&=/+中";

// One side of the story: an AppState and its control server on an ephemeral port.
struct Side {
  // The server binds before the thread starts, so port() is known at once. The streamed message is
  // only evaluated when the expectation fails, so *error is read only when there is an error. The
  // server is built from state, which is declared before it and so is initialised first.
  Side(ControlSettings settings) : server(state, std::move(settings)) {
    const auto error = server.bind();
    EXPECT_FALSE(error) << *error;
    thread = std::thread([this] { server.run(); });
  }
  // Both modes are stopped through the HTTP API while the server can still answer; only then is
  // the server itself stopped, and join waits for run() to return.
  ~Side() {
    test::httpRequest(server.port(), "POST", "/api/stop-server");
    test::httpRequest(server.port(), "POST", "/api/stop-client");
    server.stop();
    thread.join();
  }

  // Parsing without exceptions: a reply that is not JSON yields a discarded value. That value
  // fails the expectation, which reports the status and raw reply, and is returned as is.
  json post(const std::string& target, const json& body) {
    int status = 0;
    const std::string reply = test::httpRequest(server.port(), "POST", target, body.dump(), &status);
    const json parsed = json::parse(reply, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << target << " answered " << status << ": " << reply;
    return parsed;
  }

  // The first log line (message part) containing `needle`, waiting for it.
  std::string waitLog(const std::string& needle, std::chrono::milliseconds wait = 30s,
                      std::size_t occurrence = 1) {
    // Each poll rescans every line and counts matches, so with occurrence 2 the first match is
    // skipped. The stamp is cut off at the first " | ". An empty result means the wait timed out.
    std::string found;
    test::waitFor([&] {
      std::size_t seen = 0;
      for (const auto& line : state.logs.lines())
        if (line.find(needle) != std::string::npos && ++seen == occurrence) {
          found = line.substr(line.find(" | ") + 3);
          return true;
        }
      return false;
    }, wait);
    return found;
  }
  std::string allLogs() {
    std::string all;
    for (const auto& line : state.logs.lines()) all += line + "\n";
    return all;
  }

  // Mode threads are detached and may outlive the test: the state lives as long as the process,
  // as it does in the program.
  AppState& state = test::lastingAppState();
  ControlServer server;
  std::thread thread;
};

// Builds the whole setup for each test: a real ADB server with a fake device attached, and a relay
// child process holding one token. A sharing side uses that ADB server, and a connecting side
// exposes the share on a local entry port.
class EndToEnd : public ::testing::Test {
 protected:
  // SSL_CERT_FILE is set before either side starts, so code that reads trusted certificates from
  // that variable picks up the test CA.
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", test::certPath("ca.pem").c_str(), 1);
    adb_ = std::make_unique<test::AdbServer>(work_.path());
    ASSERT_EQ(adb_->start(), "");
    device_ = std::make_unique<test::FakeDevice>(work_.path(), "Pixel_7");
    ASSERT_TRUE(device_->ok()) << device_->problem();
    ASSERT_EQ(adb_->connect(device_->serial()), "");

    // The port is chosen once and reused by startRelay, so a restarted relay comes back on the
    // same address the sharer already uses.
    relayPort_ = test::freePort();
    test::writeFile(work_.path() + "/tokens", std::string(kToken) + "\n");
    startRelay();

    ControlSettings share;
    share.endpoints.controlPort = 0;
    share.endpoints.adbPort = adb_->port();
    share.endpoints.relayHost = "localhost:" + std::to_string(relayPort_);
    // Child processes of the sharer get the real PATH, a HOME and TMPDIR inside the work
    // directory, and ANDROID_ADB_SERVER_PORT naming the harness ADB server's port.
    share.adb.environment = {std::string("PATH=") + std::getenv("PATH"), "HOME=" + work_.path(),
                             "TMPDIR=" + work_.path(),
                             "ANDROID_ADB_SERVER_PORT=" + std::to_string(adb_->port())};
    sharer_ = std::make_unique<Side>(share);

    ControlSettings connect;
    connect.endpoints.controlPort = 0;
    connect.endpoints.entryPort = entryPort_ = test::freePort();
    connect.endpoints.relayHost = share.endpoints.relayHost;
    // The connecting side gets a PATH that resolves nothing, so whatever it does must work without
    // running a program found through PATH.
    connect.adb.environment = {"PATH=/nonexistent"};
    client_ = std::make_unique<Side>(connect);
  }

  void TearDown() override {
    // Each Side destructor stops its mode and joins its server thread, and both sides are gone
    // before the relay stops.
    client_.reset();
    sharer_.reset();
    relay_.stop();
  }

  void startRelay() {
    std::string error;
    // The old port file is removed first, so the wait below sees the file written by this relay
    // and not one left by an earlier start. This matters on a restart.
    const std::string portFile = work_.path() + "/relay.port";
    ::unlink(portFile.c_str());
    ASSERT_TRUE(relay_.start({KORVANE_RELAY_PROGRAM, "--listen", "127.0.0.1:" + std::to_string(relayPort_),
                              "--cert", test::certPath("server.pem"), "--key",
                              test::certPath("server-key.pem"), "--tokens", work_.path() + "/tokens",
                              "--port-file", portFile},
                             work_.path() + "/relay.out", work_.path() + "/relay.err", &error))
        << error;
    // A non-empty port file is taken as the sign that the relay is ready. On timeout, the relay's
    // stderr is shown.
    ASSERT_TRUE(test::waitFor([&] { return !test::readFile(portFile).empty(); }))
        << test::readFile(work_.path() + "/relay.err");
  }

  // Shares the device and connects to it; returns the remote port.
  int shareAndConnect() {
    // The sharer must first report the device online at the relay and then log its remote port.
    // The port is the last space-separated word of that line, so a line ending "... 40001" gives
    // 40001; if the line never came, the port is 0.
    EXPECT_EQ(sharer_->post("/api/start-server", {{"token", kToken}, {"selected", {device_->serial()}}}),
              json::parse(R"({"ok":true})"));
    const std::string online = sharer_->waitLog(device_->serial() + ": 已上线中继");
    EXPECT_FALSE(online.empty()) << sharer_->allLogs() << test::readFile(work_.path() + "/relay.err");
    const std::string portLine = sharer_->waitLog(device_->serial() + ": 远程端口 ");
    EXPECT_FALSE(portLine.empty()) << sharer_->allLogs();
    const int remotePort = portLine.empty() ? 0 : std::stoi(portLine.substr(portLine.rfind(' ') + 1));
    EXPECT_EQ(client_->post("/api/start-client", {{"token", kToken}, {"port", remotePort}}),
              json::parse(R"({"ok":true})"));
    // The client confirms the mapping with a line naming both the remote port and the local entry
    // port that remoteAdb connects to.
    EXPECT_EQ(client_->waitLog("已映射到本机"),
              "远程端口 " + std::to_string(remotePort) + " 已映射到本机 " + std::to_string(entryPort_));
    return remotePort;
  }

  // "adb -P ENTRY args" as a user on the connecting computer would run it.
  test::CommandResult remoteAdb(const std::vector<std::string>& args) {
    // -P points adb at the entry port. ANDROID_ADB_SERVER_PORT is removed from the child's
    // environment, so only -P selects the server. Each command may run for up to 120 seconds.
    std::vector<std::string> argv = {"adb", "-P", std::to_string(entryPort_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv, {{"HOME", work_.path()}, {"ANDROID_ADB_SERVER_PORT", std::nullopt}}, 120s);
  }

  test::TempDir work_;
  std::unique_ptr<test::AdbServer> adb_;
  std::unique_ptr<test::FakeDevice> device_;
  test::ChildProcess relay_;
  std::uint16_t relayPort_ = 0;
  std::uint16_t entryPort_ = 0;
  std::unique_ptr<Side> sharer_, client_;
};

// A raw connection to the local entry that keeps a host request open (device tracking).
class TrackingConnection {
 public:
  // Sends a length-prefixed host request: 0012 is hex for 18, the length of "host:track-devices".
  // If connect fails, nothing is sent.
  explicit TrackingConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request = "0012host:track-devices";
      ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
  }
  ~TrackingConnection() { ::close(fd_); }

  // Bytes until `wait` passes or the peer closes; `closed` tells which.
  std::string read(std::chrono::milliseconds wait, bool* closed) {
    // Polls in 50 ms slices so the deadline is checked often. Bytes are gathered until the
    // deadline, or until recv returns 0 (orderly close) or an error, both of which count as
    // closed.
    std::string got;
    *closed = false;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

TEST_F(EndToEnd, RemoteAdbClientUsesTheSharedDevice) {
  // Runs real adb commands through the entry port: a listing, a shell echo, then a 20 MiB push and
  // pull compared byte for byte.
  shareAndConnect();

  const auto devices = remoteAdb({"devices", "-l"});
  EXPECT_NE(devices.out.find(device_->serial()), std::string::npos)
      << devices.out << devices.err << client_->allLogs() << sharer_->allLogs()
      << test::readFile(work_.path() + "/relay.err");
  EXPECT_NE(devices.out.find("model:Pixel_7"), std::string::npos) << devices.out;

  const auto echo = remoteAdb({"-s", device_->serial(), "shell", "echo", "hello"});
  EXPECT_EQ(echo.out, "hello\n") << echo.err;

  // 20 MiB there and back, byte for byte.
  std::string data(20 * 1024 * 1024, '\0');
  // A fixed seed makes the data the same on every run; each byte keeps the low 8 bits of one
  // 64-bit draw.
  std::mt19937_64 random(42);
  for (auto& c : data) c = static_cast<char>(random());
  const std::string sent = work_.path() + "/sent.bin", back = work_.path() + "/back.bin";
  ASSERT_TRUE(test::writeFile(sent, data));
  const auto push = remoteAdb({"-s", device_->serial(), "push", sent, "/data/local/tmp/big.bin"});
  EXPECT_EQ(push.exitCode, 0) << push.out << push.err;
  const auto pull = remoteAdb({"-s", device_->serial(), "pull", "/data/local/tmp/big.bin", back});
  EXPECT_EQ(pull.exitCode, 0) << pull.out << pull.err;
  EXPECT_TRUE(test::readFile(back) == data) << "pulled file differs";

  // Both sides logged their tunnels.
  EXPECT_FALSE(client_->waitLog("远程 ADB 隧道已连接").empty());
  // waitLog is used because these lines may be written after the adb commands have already exited.
  EXPECT_FALSE(client_->waitLog("远程 ADB 隧道已关闭").empty());
  EXPECT_FALSE(sharer_->waitLog(device_->serial() + ": 设备隧道已建立").empty());
  EXPECT_FALSE(sharer_->waitLog(device_->serial() + ": 设备隧道已关闭").empty());
  // The token is never written to a log line.
  EXPECT_EQ(sharer_->allLogs().find(kToken), std::string::npos);
  EXPECT_EQ(client_->allLogs().find(kToken), std::string::npos);
}

TEST_F(EndToEnd, StoppingShareModeRevokesAccessAtOnce) {
  shareAndConnect();
  // The tracking request keeps one session open across the stop, and that session is what must be
  // cut. Its first reply must be OKAY followed by a listing that names the device.
  TrackingConnection tracking(entryPort_);
  bool closed = false;
  const std::string first = tracking.read(3s, &closed);
  ASSERT_FALSE(closed);
  EXPECT_EQ(first.substr(0, 4), "OKAY");
  EXPECT_NE(first.find(device_->serial()), std::string::npos);

  EXPECT_EQ(sharer_->post("/api/stop-server", json::object()), json::parse(R"({"ok":true})"));
  // The open session ends promptly (about a second; the bound here is generous for slow CI).
  tracking.read(10s, &closed);
  EXPECT_TRUE(closed) << "the remote session outlived the stop";
  // The sharer also logs its device tunnel as closed once the session is cut.
  EXPECT_FALSE(sharer_->waitLog(device_->serial() + ": 设备隧道已关闭").empty());

  // No new connection reaches the device any more.
  const auto devices = remoteAdb({"devices"});
  // A fresh listing through the entry no longer names the device, and the client logs a failed
  // remote connection carrying HTTP error 404.
  EXPECT_EQ(devices.out.find(device_->serial()), std::string::npos) << devices.out;
  EXPECT_FALSE(client_->waitLog("远程连接失败：HTTP error: 404").empty()) << client_->allLogs();
}

TEST_F(EndToEnd, ConnectModeRestartsAndAgentsSurviveARelayRestart) {
  // Covers stopping and restarting connect mode on the same remote port, then a relay restart
  // after which the sharer must come back online by itself.
  const int remotePort = shareAndConnect();

  EXPECT_EQ(client_->post("/api/stop-client", json::object()), json::parse(R"({"ok":true})"));
  // The listener closes within its poll interval; a start a moment later succeeds.
  json started;
  // Each failed start is followed by stop-client, so the next attempt begins from a stopped mode.
  // waitFor retries until a start answers ok or its default wait ends.
  test::waitFor([&] {
    started = client_->post("/api/start-client", {{"token", kToken}, {"port", remotePort}});
    if (started == json::parse(R"({"ok":true})")) return true;
    client_->post("/api/stop-client", json::object());
    return false;
  });
  EXPECT_EQ(started, json::parse(R"({"ok":true})"));
  EXPECT_NE(remoteAdb({"devices"}).out.find(device_->serial()), std::string::npos);

  // The relay goes away and comes back on the same address: the agent reconnects by itself.
  relay_.stop();
  startRelay();
  // Occurrence 2 is needed because the online and port lines from before the restart are still in
  // the log book; only a second line proves the reconnect.
  EXPECT_FALSE(sharer_->waitLog(device_->serial() + ": 已上线中继", 30s, 2).empty()) << sharer_->allLogs();
  // A fresh relay hands out ports anew; connect with the one it gave this time.
  const std::string portLine = sharer_->waitLog(device_->serial() + ": 远程端口 ", 30s, 2);
  ASSERT_FALSE(portLine.empty());
  const int newPort = std::stoi(portLine.substr(portLine.rfind(' ') + 1));
  // The client is still mapped to the old port, so it is stopped and restarted with the new one in
  // the same retry loop.
  client_->post("/api/stop-client", json::object());
  test::waitFor([&] {
    started = client_->post("/api/start-client", {{"token", kToken}, {"port", newPort}});
    if (started == json::parse(R"({"ok":true})")) return true;
    client_->post("/api/stop-client", json::object());
    return false;
  });
  const auto echo = remoteAdb({"-s", device_->serial(), "shell", "echo", "again"});
  EXPECT_EQ(echo.out, "again\n") << echo.err << client_->allLogs();
}

}  // namespace
}  // namespace korvane
