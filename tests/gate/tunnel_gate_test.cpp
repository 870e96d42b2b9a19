// The gate in its place: a remote ADB client reaches a shared device through korvane-relay, a
// device tunnel and the sharing computer's ADB server, which also serves a device that was not
// shared. A scripted stand-in for the ADB server shows what exactly reaches the server and when.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include "lasting_state.hpp"
#include "adb_harness.hpp"
#include "connect/connect_mode.hpp"
#include "share/share_mode.hpp"
#include "test_support.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::runCommand;

constexpr const char* kToken = "gate token";

std::string hex4(std::size_t n) {
  char text[8];
  std::snprintf(text, sizeof text, "%04zx", n);
  return text;
}
std::string request(const std::string& text) { return hex4(text.size()) + text; }
std::string fail(const std::string& message) { return "FAIL" + hex4(message.size()) + message; }
std::string notAllowed(const std::string& text) {
  return fail("'" + text + "' is not allowed through a shared device");
}

// A plain TCP connection with deadlines on every read.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  static Connection to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return Connection(-1);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Connection(fd);
  }
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void send(const std::string& bytes) {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // One byte per send, a moment apart, so that each travels on its own.
  void sendBytewise(const std::string& bytes) {
    for (const char c : bytes) {
      send(std::string(1, c));
      std::this_thread::sleep_for(5ms);
    }
  }

  // Exactly `n` bytes, or fewer when the peer closes or `wait` passes.
  std::string read(std::size_t n, std::chrono::milliseconds wait = 30s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.size() < n && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  // Everything until the peer closes (or `wait` passes).
  std::string readToEnd(std::chrono::milliseconds wait = 30s) {
    return read(std::numeric_limits<std::size_t>::max() / 2, wait);
  }
  // Whatever arrives within `wait`; a fault shows as bytes here.
  std::string readFor(std::chrono::milliseconds wait) {
    const std::string got = read(std::numeric_limits<std::size_t>::max() / 2, wait);
    return got;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// One listening socket on an ephemeral loopback port, accepting on request.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  Connection accept(std::chrono::milliseconds wait = 60s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return Connection(-1);
    return Connection(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// korvane-relay, one shared device on the sharing side and the local entry on the connecting
// side, in this process (as the two computers would be), all on ephemeral ports.
class SharedPath {
 public:
  SharedPath(const std::string& workDir, std::uint16_t adbPort, const std::string& serial)
      : work_(workDir) {
    ::setenv("SSL_CERT_FILE", test::certPath("ca.pem").c_str(), 1);
    const std::uint16_t relayPort = test::freePort();
    const std::string portFile = work_ + "/relay.port";
    test::writeFile(work_ + "/tokens", std::string(kToken) + "\n");
    std::string error;
    started_ = relay_.start({KORVANE_RELAY_PROGRAM, "--listen", "127.0.0.1:" + std::to_string(relayPort),
                             "--cert", test::certPath("server.pem"), "--key",
                             test::certPath("server-key.pem"), "--tokens", work_ + "/tokens",
                             "--port-file", portFile},
                            work_ + "/relay.out", work_ + "/relay.err", &error);
    if (!started_) {
      problem_ = error;
      return;
    }
    if (!test::waitFor([&] { return !test::readFile(portFile).empty(); }, 30s)) {
      problem_ = "the relay did not start: " + test::readFile(work_ + "/relay.err");
      return;
    }
    const std::string base = "wss://localhost:" + std::to_string(relayPort);

    // Mode threads are detached and may outlive the test: the states live as long as the
    // process, as they do in the program.
    sharer_.serverRunning = true;
    share_.state = &sharer_;
    share_.relayBase = base;
    share_.adbHost = "127.0.0.1";
    share_.adbPort = adbPort;
    share_.run = std::make_shared<StopSignal>();
    if (ShareMode::startDeviceAgent(serial, "Pixel_7", kToken, share_)) {
      problem_ = "no agent thread";
      return;
    }
    const std::string portLine = waitLog(sharer_, serial + ": 远程端口 ");
    if (portLine.empty()) {
      problem_ = "the device was not registered: " + allLogs(sharer_);
      return;
    }
    const int remotePort = std::stoi(portLine.substr(portLine.rfind(' ') + 1));

    auto opened = LocalEntry::open("127.0.0.1", 0);
    if (auto* failure = std::get_if<LocalEntry::Failure>(&opened)) {
      problem_ = "no local entry: " + failure->text;
      return;
    }
    LocalEntry entry = std::move(std::get<LocalEntry>(opened));
    entryPort_ = entry.port();
    client_.clientRunning = true;
    ConnectContext connect{&client_, base, {}};
    if (ConnectMode::startListener(std::move(entry), kToken, static_cast<std::uint16_t>(remotePort),
                                   connect)) {
      problem_ = "no listener thread";
      entryPort_ = 0;
    }
  }
  ~SharedPath() {
    client_.clientRunning = false;
    sharer_.serverRunning = false;
    if (share_.run) share_.run->stop();
    relay_.stop();
  }

  // Empty when everything is up, else what went wrong.
  const std::string& problem() const { return problem_; }
  std::uint16_t entryPort() const { return entryPort_; }
  AppState& sharer() { return sharer_; }
  void stopSharing() {
    sharer_.serverRunning = false;
    share_.run->stop();
  }

  // The message part of the first log line containing `needle`, waiting for it.
  static std::string waitLog(AppState& state, const std::string& needle,
                             std::chrono::milliseconds wait = 30s) {
    std::string found;
    test::waitFor([&] {
      for (const auto& line : state.logs.lines())
        if (line.find(needle) != std::string::npos) {
          found = line.substr(line.find(" | ") + 3);
          return true;
        }
      return false;
    }, wait);
    return found;
  }
  static std::string allLogs(AppState& state) {
    std::string all;
    for (const auto& line : state.logs.lines()) all += line + "\n";
    return all;
  }

 private:
  std::string work_;
  test::ChildProcess relay_;
  bool started_ = false;
  std::string problem_;
  AppState& sharer_ = test::lastingAppState();
  AppState& client_ = test::lastingAppState();
  ShareContext share_;
  std::uint16_t entryPort_ = 0;
};

// ---------------------------------------------------------------------------------------------
// A real ADB server with two fake devices; only the first is shared.

class GateWithRealAdb : public ::testing::Test {
 protected:
  void SetUp() override {
    adb_ = std::make_unique<test::AdbServer>(work_.path());
    ASSERT_EQ(adb_->start(), "");
    shared_ = std::make_unique<test::FakeDevice>(work_.path(), "Pixel_7");
    other_ = std::make_unique<test::FakeDevice>(work_.path(), "Other");
    ASSERT_TRUE(shared_->ok()) << shared_->problem();
    ASSERT_TRUE(other_->ok()) << other_->problem();
    ASSERT_EQ(adb_->connect(shared_->serial()), "");
    ASSERT_EQ(adb_->connect(other_->serial()), "");
    path_ = std::make_unique<SharedPath>(work_.path(), adb_->port(), shared_->serial());
    ASSERT_EQ(path_->problem(), "");
  }
  void TearDown() override { path_.reset(); }

  // "adb -P ENTRY args" as the remote user runs it.
  test::CommandResult remoteAdb(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"adb", "-P", std::to_string(path_->entryPort())};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv,
                      {{"HOME", work_.path()}, {"ANDROID_ADB_SERVER_PORT", std::nullopt},
                       {"ANDROID_SERIAL", std::nullopt}},
                      120s);
  }

  std::string sharerLogs() { return SharedPath::allLogs(path_->sharer()); }

  test::TempDir work_;
  std::unique_ptr<test::AdbServer> adb_;
  std::unique_ptr<test::FakeDevice> shared_, other_;
  std::unique_ptr<SharedPath> path_;
};

TEST_F(GateWithRealAdb, OnlyTheSharedDeviceCanBeReached) {
  const std::string own = shared_->serial(), other = other_->serial();
  const std::string forwardPort = std::to_string(test::freePort());
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> succeeds;  // unset: adb does not tell
    std::string inOutput;  // in standard output or error
    std::string refused;   // the request the sharer's log names, if refused
  };
  const std::vector<Case> cases = {
      {{"devices"}, true, own + "\tdevice", ""},
      {{"devices", "-l"}, true, "model:Pixel_7", ""},
      {{"-s", own, "shell", "echo", "hi"}, true, "hi\n", ""},
      // With one device to be seen, "the" device is the shared one.
      {{"shell", "echo", "plain"}, true, "plain\n", ""},
      {{"-e", "shell", "echo", "local"}, true, "local\n", ""},
      {{"get-serialno"}, true, own, ""},
      {{"-s", own, "get-state"}, true, "device", ""},
      {{"-s", own, "wait-for-device"}, true, "", ""},
      {{"-s", other, "shell", "echo", "hi"}, false, "device '" + other + "' not found",
       "host-serial:" + other + ":features"},
      {{"-s", other, "get-state"}, false, "device '" + other + "' not found",
       "host-serial:" + other + ":get-state"},
      {{"-t", "1", "shell", "echo", "hi"}, false, "transport ids are not available",
       "host-transport-id:1:features"},
      // adb does not report a refused kill; the sharer's server living on shows it below.
      {{"kill-server"}, std::nullopt, "", "host:kill"},
      {{"connect", "127.0.0.1:1"}, false, "is not allowed", "host:connect:127.0.0.1:1"},
      {{"disconnect", other}, false, "is not allowed", "host:disconnect:" + other},
      {{"reconnect"}, false, "is not allowed", "host:reconnect"},
      {{"-s", own, "forward", "tcp:" + forwardPort, "tcp:80"}, false, "is not allowed",
       "host:forward:tcp:" + forwardPort + ";tcp:80"},
      {{"forward", "--list"}, false, "is not allowed", "host:list-forward"},
      {{"-s", own, "reverse", "tcp:80", "tcp:80"}, false, "is not allowed",
       "reverse:forward:tcp:80;tcp:80"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    SCOPED_TRACE("adb" + line);
    const auto r = remoteAdb(c.args);
    ASSERT_TRUE(r.started) << r.err;
    EXPECT_FALSE(r.timedOut);
    if (c.succeeds) {
      EXPECT_EQ(r.exitCode == 0, *c.succeeds) << r.out << r.err;
    }
    fprintf(stderr, "DBG%s => %d\n%s%s\n", line.c_str(), r.exitCode, r.out.c_str(), r.err.c_str());
    EXPECT_NE((r.out + r.err).find(c.inOutput), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find(other_->model()), std::string::npos) << r.out << r.err;
    if (c.args[0] == "devices") {
      EXPECT_EQ(r.out.find(other), std::string::npos) << r.out;
    }
    if (!c.refused.empty()) {
      EXPECT_FALSE(SharedPath::waitLog(path_->sharer(), own + ": 已拒绝 ADB 请求：" + c.refused).empty())
          << sharerLogs();
    }
  }

  // The sharer's ADB server is still running, with both devices, and made no connection, no
  // forward and no reverse.
  const auto devices = adb_->adb({"devices"});
  EXPECT_NE(devices.out.find(own + "\tdevice"), std::string::npos) << devices.out << devices.err;
  EXPECT_NE(devices.out.find(other + "\tdevice"), std::string::npos) << devices.out;
  EXPECT_EQ(devices.out.find("127.0.0.1:1\t"), std::string::npos) << devices.out;
  const auto forwards = adb_->adb({"forward", "--list"});
  EXPECT_EQ(forwards.exitCode, 0) << forwards.err;
  EXPECT_EQ(forwards.out.find("tcp:"), std::string::npos) << forwards.out;
  const auto reverses = adb_->adb({"-s", own, "reverse", "--list"});
  EXPECT_EQ(reverses.out.find("tcp:"), std::string::npos) << reverses.out;
}

TEST_F(GateWithRealAdb, FilesGoBothWaysByteForByte) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  std::mt19937_64 random(7);
  for (auto& c : data) c = static_cast<char>(random());
  const std::string sent = work_.path() + "/sent.bin", back = work_.path() + "/back.bin";
  ASSERT_TRUE(test::writeFile(sent, data));
  // Once with the serial, once with "the" device.
  const auto push = remoteAdb({"-s", shared_->serial(), "push", sent, "/data/local/tmp/big.bin"});
  EXPECT_EQ(push.exitCode, 0) << push.out << push.err << sharerLogs();
  const auto pull = remoteAdb({"pull", "/data/local/tmp/big.bin", back});
  EXPECT_EQ(pull.exitCode, 0) << pull.out << pull.err;
  EXPECT_TRUE(test::readFile(back) == data) << "pulled file differs";
  // The other device got nothing.
  const auto listing = adb_->adb({"-s", other_->serial(), "shell", "ls", "/data/local/tmp"});
  EXPECT_EQ(listing.out.find("big.bin"), std::string::npos) << listing.out;
}

// Reads one "host:track-devices" update: four hex digits, then the listing.
std::optional<std::string> readUpdate(Connection& c) {
  const std::string length = c.read(4);
  if (length.size() != 4) return std::nullopt;
  const std::string listing = c.read(std::stoul(length, nullptr, 16));
  return listing;
}

TEST_F(GateWithRealAdb, TrackingShowsTheSharedDeviceOnly) {
  const std::string own = shared_->serial(), other = other_->serial();
  Connection tracking = Connection::to(path_->entryPort());
  ASSERT_TRUE(tracking.ok());
  tracking.send(request("host:track-devices"));
  ASSERT_EQ(tracking.read(4), "OKAY");
  auto update = readUpdate(tracking);
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, own + "\tdevice\n");

  // A change of the other device is not seen at all; the next update the client gets is the
  // shared device going away.
  ASSERT_EQ(adb_->adb({"disconnect", other}).exitCode, 0);
  ASSERT_EQ(adb_->adb({"disconnect", own}).exitCode, 0);
  std::vector<std::string> updates;
  while ((update = readUpdate(tracking))) {
    updates.push_back(*update);
    if (update->empty()) break;
  }
  ASSERT_FALSE(updates.empty());
  EXPECT_EQ(updates.back(), "");
  for (const auto& u : updates) {
    EXPECT_EQ(u.find(other), std::string::npos) << u;
    EXPECT_NE(u, own + "\tdevice\n") << "an update that changed nothing was sent";
  }
}

TEST_F(GateWithRealAdb, RequestsSplitIntoSingleBytesAreJudgedTheSame) {
  const std::string own = shared_->serial();
  {
    Connection c = Connection::to(path_->entryPort());
    c.sendBytewise(request("host:devices"));
    const std::string line = own + "\tdevice\n";
    EXPECT_EQ(c.readToEnd(), "OKAY" + hex4(line.size()) + line);
  }
  {
    Connection c = Connection::to(path_->entryPort());
    c.sendBytewise(request("host:transport:" + own));
    ASSERT_EQ(c.read(4), "OKAY");
    c.sendBytewise(request("shell:echo split"));
    EXPECT_EQ(c.readToEnd(), "OKAYsplit\n");
  }
  for (const std::string& refused : std::vector<std::string>{
           "host:kill", "host:transport:" + other_->serial(), "host:connect:127.0.0.1:1"}) {
    Connection c = Connection::to(path_->entryPort());
    c.sendBytewise(request(refused));
    const std::string answer = c.readToEnd();
    EXPECT_EQ(answer.substr(0, 4), "FAIL") << answer;
    EXPECT_TRUE(c.closed());
    EXPECT_FALSE(SharedPath::waitLog(path_->sharer(), own + ": 已拒绝 ADB 请求：" + refused).empty());
  }
  const auto devices = adb_->adb({"devices"});
  EXPECT_NE(devices.out.find(other_->serial() + "\tdevice"), std::string::npos) << devices.out;
}

// ---------------------------------------------------------------------------------------------
// A scripted ADB server: the test reads what the tunnel sends it and answers by hand.

class GateWithScriptedAdb : public ::testing::Test {
 protected:
  static constexpr const char* kSerial = "emulator-5554";

  void SetUp() override {
    path_ = std::make_unique<SharedPath>(work_.path(), adb_.port(), kSerial);
    ASSERT_EQ(path_->problem(), "");
    client_ = std::make_unique<Connection>(Connection::to(path_->entryPort()));
    ASSERT_TRUE(client_->ok());
    // The tunnel connects to the ADB server once its relay link is up.
    server_ = std::make_unique<Connection>(adb_.accept());
    ASSERT_TRUE(server_->ok()) << SharedPath::allLogs(path_->sharer());
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    path_.reset();
  }

  test::TempDir work_;
  Listener adb_;
  std::unique_ptr<SharedPath> path_;
  std::unique_ptr<Connection> client_, server_;
};

TEST_F(GateWithScriptedAdb, EachRequestWaitsForTheAnswerToTheOneBefore) {
  const std::string tport = request(std::string("host:tport:serial:") + kSerial);
  const std::string shell = request("shell:cat");
  // A client that does not wait: everything in one go.
  client_->send(tport + shell + "first input");

  EXPECT_EQ(server_->read(tport.size()), tport);
  // Nothing more may reach the server before it has answered: it would read it as part of the
  // same request.
  EXPECT_EQ(server_->readFor(500ms), "");
  const std::string id("OKAY\x05\0\0\0\0\0\0\0", 12);
  server_->send(id);
  EXPECT_EQ(client_->read(id.size()), id);

  EXPECT_EQ(server_->read(shell.size()), shell);
  EXPECT_EQ(server_->readFor(500ms), "");
  server_->send("OKAY");
  EXPECT_EQ(client_->read(4), "OKAY");

  // The service is open: a plain pipe both ways.
  EXPECT_EQ(server_->read(11), "first input");
  server_->send("0009host:kill output");
  EXPECT_EQ(client_->read(20), "0009host:kill output");
  client_->send("0009host:kill");
  EXPECT_EQ(server_->read(13), "0009host:kill");
}

TEST_F(GateWithScriptedAdb, ARefusedRequestNeverReachesTheServer) {
  // "0001h" is a request of one byte; the rest would complete "host:kill" for a server that
  // read it together with the request.
  client_->send("0001host:kill");
  EXPECT_EQ(client_->readToEnd(), notAllowed("h"));
  EXPECT_TRUE(client_->closed());
  EXPECT_EQ(server_->readToEnd(), "");
  EXPECT_TRUE(server_->closed());
  EXPECT_FALSE(SharedPath::waitLog(path_->sharer(), std::string(kSerial) + ": 已拒绝 ADB 请求：h").empty());
  EXPECT_FALSE(SharedPath::waitLog(path_->sharer(), std::string(kSerial) + ": 设备隧道已关闭").empty());
}

TEST_F(GateWithScriptedAdb, ListingsAreFilteredOnTheirWayBack) {
  client_->send(request("host:track-devices-l"));
  EXPECT_EQ(server_->read(24), request("host:track-devices-l"));
  const std::string own = std::string(kSerial) + "          device product:x model:A device:y\n";
  const std::string other = "emulator-5556          device product:x model:B device:y\n";
  const std::string listing = other + own;
  server_->send("OKAY" + hex4(listing.size()));
  server_->send(listing);
  EXPECT_EQ(client_->read(4 + 4 + own.size()), "OKAY" + hex4(own.size()) + own);

  // Bytes from the client after a final request never reach the server; the answers go on.
  client_->send(request("host:kill"));
  EXPECT_EQ(server_->readFor(500ms), "");
  server_->send(hex4(other.size()) + other);  // the shared device went away
  EXPECT_EQ(client_->read(4), "0000");
  EXPECT_FALSE(client_->closed());
}

TEST_F(GateWithScriptedAdb, StoppingShareModeEndsATunnelWaitingForAnAnswer) {
  const std::string transport = request(std::string("host:transport:") + kSerial);
  client_->send(transport + request("shell:"));
  EXPECT_EQ(server_->read(transport.size()), transport);
  path_->stopSharing();  // the server never answers
  EXPECT_EQ(client_->readToEnd(), "");
  EXPECT_TRUE(client_->closed());
  EXPECT_EQ(server_->readToEnd(), "");
  EXPECT_TRUE(server_->closed());
}

TEST_F(GateWithScriptedAdb, TheServerClosingEndsTheTunnel) {
  const std::string transport = request(std::string("host:transport:") + kSerial);
  client_->send(transport + request("shell:"));
  EXPECT_EQ(server_->read(transport.size()), transport);
  server_->send("FAIL0014device 'x' not found");
  server_.reset();
  EXPECT_EQ(client_->readToEnd(), "FAIL0014device 'x' not found");
  EXPECT_TRUE(client_->closed());
}

}  // namespace
}  // namespace korvane
