/*
 * Test harness that runs the relay and the program as child processes and plays every outside
 * party around them. StandInAdb is a loopback server speaking the smart-socket framing; the
 * service a connection names (ECHO, SINK, STALL, SOURCE) decides what it does with the bytes.
 * Client is a blocking TCP client with deadline-bound reads. Rig owns a work directory holding a
 * tokens file and a scripted adb, starts both processes, and talks to the program's control port
 * and the relay's health endpoint. countsOf, sizeSetting and the pattern functions supply the
 * measurements, sizes and checkable byte streams the load and hostile tests rely on.
 */
#include "rig.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_link.hpp"
#include "test_support.hpp"

namespace korvane::reliability {

namespace {

// Names starting with '.' are skipped, which drops "." and "..". A directory that cannot be
// opened, for example of a process that has exited, gives -1 rather than 0.
long countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Waits until `fd` is ready for `events`; false when `wait` passed first.
bool ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // The time left is recomputed on each pass and each poll waits at most one second. A timeout of
  // zero or an EINTR simply loops until the deadline; only other poll errors end the wait early.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. A zero return is treated as
    // failure, like an error.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Port 0 takes an ephemeral port; *bound receives the port actually bound. SO_REUSEADDR lets
// StandInAdb::start rebind its old port right after stop. The backlog of 512 lets many connections
// queue at once.
int listenOn(std::uint16_t port, std::uint16_t* bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(addr.sin_port);
  return fd;
}

// One smart-socket request: four hex digits of length, then that many bytes. Empty when the
// connection ends first or the length is not hex.
std::string readRequest(int fd) {
  auto readExactly = [fd](std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t got = 0; got < count;) {
      const ssize_t n = ::recv(fd, out.data() + got, count - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::string();
      got += static_cast<std::size_t>(n);
    }
    return out;
  };
  // Example: "000ashell:ECHO" reads "000a" (10), then the ten bytes "shell:ECHO". isxdigit accepts
  // either case.
  const std::string header = readExactly(4);
  if (header.size() != 4 || !std::all_of(header.begin(), header.end(), ::isxdigit)) return {};
  const std::size_t length = std::stoul(header, nullptr, 16);
  // A declared length of zero returns the same empty string as a failed read.
  return length == 0 ? std::string() : readExactly(length);
}

// The header is four lowercase hex digits; the fifth byte of the buffer holds snprintf's
// terminating NUL.
std::string framed(std::string_view request) {
  char header[5];
  std::snprintf(header, sizeof header, "%04zx", request.size());
  return header + std::string(request);
}

}  // namespace

// Both requests go out in one string. For serial "abc" and mode "ECHO": "0012host:transport:abc"
// (15 + 3 = 18 bytes) followed by "000ashell:ECHO".
std::string serviceRequests(std::string_view mode, std::string_view serial) {
  return framed("host:transport:" + std::string(serial)) + framed("shell:" + std::string(mode));
}

// A VmRSS line reads like "VmRSS:   1234 kB"; atol skips the spaces and stops at " kB". If the
// process is gone, threads and fds are -1 and rssKiB keeps its default.
ProcessCounts countsOf(pid_t pid) {
  ProcessCounts c;
  const std::string proc = "/proc/" + std::to_string(pid);
  c.threads = countEntries(proc + "/task");
  c.fds = countEntries(proc + "/fd");
  std::ifstream status(proc + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) c.rssKiB = std::atol(line.c_str() + 6);
  return c;
}

// "CONCURRENT" reads KORVANE_SOAK_CONCURRENT. "200" gives 200, while "2k", "0", "-5" or an unset
// or empty variable give the fallback.
long sizeSetting(const char* name, long fallback) {
  const std::string variable = std::string("KORVANE_SOAK_") + name;
  const char* value = std::getenv(variable.c_str());
  if (!value || !*value) return fallback;
  char* end = nullptr;
  const long parsed = std::strtol(value, &end, 10);
  return end && *end == '\0' && parsed > 0 ? parsed : fallback;
}

// Each byte depends on both the seed and its absolute offset, so one stream's bytes never line up
// with another's. Only the low eight bits of the mix are returned.
char patternByte(std::uint64_t seed, std::uint64_t offset) {
  // A mix of both, so that a byte out of place or from another stream shows.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + offset;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<char>(x);
}

// Because offsets are absolute, chunks join seamlessly: patternBytes(s, 0, 10) + patternBytes(s,
// 10, 5) equals patternBytes(s, 0, 15).
std::string patternBytes(std::uint64_t seed, std::uint64_t offset, std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) out[i] = patternByte(seed, offset + i);
  return out;
}

// ---- StandInAdb ----------------------------------------------------------------------------

StandInAdb::StandInAdb() {
  // The ephemeral port lands in port_, and start() later rebinds that same port so clients keep
  // the address they were given.
  listener_ = listenOn(0, &port_);
  if (listener_ < 0) throw std::runtime_error("stand-in ADB server cannot listen");
  running_ = true;
  acceptThread_ = std::thread([this, fd = listener_] { acceptLoop(fd); });
}

StandInAdb::~StandInAdb() {
  // Serve threads are detached, so the destructor cannot join them. It waits up to 60 s for
  // active_ to reach zero before members they use are destroyed.
  stop();
  // Connection threads end once their sockets are shut down; the last thing each does is to
  // count itself out.
  test::waitFor([&] { return active_.load() == 0; }, 60s);
}

void StandInAdb::stop() {
  // The exchange makes a second stop, or one after a failed start, do nothing.
  if (!running_.exchange(false)) return;
  // Joining comes before closing so the accept loop never polls a closed or reused descriptor; the
  // loop sees running_ false within its 50 ms poll.
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listener_);
  listener_ = -1;
  std::lock_guard lock(mutex_);
  // Shutting down rather than closing wakes serve threads blocked in recv. Each thread still
  // closes and unregisters its own descriptor.
  for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
}

bool StandInAdb::start() {
  if (running_) return true;
  std::uint16_t bound = 0;
  // This can fail if another process has taken the old port while the server was stopped.
  listener_ = listenOn(port_, &bound);
  if (listener_ < 0) return false;
  running_ = true;
  acceptThread_ = std::thread([this, fd = listener_] { acceptLoop(fd); });
  return true;
}

void StandInAdb::acceptLoop(int listener) {
  while (running_) {
    pollfd p{listener, POLLIN, 0};
    // The short timeout is what bounds how long stop() waits for the join.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The descriptor is registered under the lock before its thread starts, so a concurrent stop()
    // always finds it to shut down.
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
    ++active_;
    std::thread([this, fd] { serve(fd); }).detach();
  }
}

void StandInAdb::serve(int fd) {
  // The requests a client sends through the sharing side's gate: a transport switch, then the
  // service, each answered OKAY. The service names what this connection does.
  std::string line;
  std::string request = readRequest(fd);
  // The transport switch is optional: a first request that is already "shell:..." falls through to
  // the next check. A malformed or unknown request leaves line empty and the connection is simply
  // closed.
  if (request.starts_with("host:transport:") && sendAll(fd, "OKAY")) request = readRequest(fd);
  if (request.starts_with("shell:") && sendAll(fd, "OKAY")) line = request.substr(6);

  std::vector<char> buf(65536);
  if (line == "ECHO") {
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0 || !sendAll(fd, {buf.data(), static_cast<std::size_t>(n)})) break;
    }
  } else if (line == "SINK") {
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      sinkBytes_ += static_cast<std::uint64_t>(n);
    }
  } else if (line == "STALL") {
    // Reads nothing more; waits until the peer ends the connection or the server stops.
    for (;;) {
      // POLLRDHUP reports the peer's shutdown without reading any data, so bytes the peer sent
      // stay unread in the socket.
      pollfd p{fd, POLLRDHUP, 0};
      const int r = ::poll(&p, 1, 100);
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
    }
  } else if (line.rfind("SOURCE ", 0) == 0) {
    // "SOURCE 7 1000" sends 1000 pattern bytes of seed 7 in chunks of up to 64 KiB. Offsets
    // continue from sent, so the receiver can check the whole stream with patternBytes(7, 0,
    // 1000).
    std::istringstream args(line.substr(7));
    std::uint64_t seed = 0, total = 0;
    args >> seed >> total;
    std::uint64_t sent = 0;
    while (sent < total) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
      const std::string chunk = patternBytes(seed, sent, n);
      if (!sendAll(fd, chunk)) break;
      sent += n;
      sourceBytes_ += n;
    }
  }
  {
    std::lock_guard lock(mutex_);
    std::erase(connections_, fd);
  }
  ::close(fd);
  // The count drops only after close, so once the destructor sees zero, every descriptor of a
  // served connection is gone.
  --active_;
}

// ---- Client ------------------------------------------------------------------------------------

Client::Client(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // When connect fails, fd_ stays -1; send then returns false, read returns empty, and waitClosed
  // reports closed.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) { return fd_ >= 0 && sendAll(fd_, bytes); }

bool Client::openService(std::string_view mode, std::string_view serial) {
  // Each of the two requests is answered "OKAY", so exactly eight bytes are expected within 60 s.
  return send(serviceRequests(mode, serial)) && read(8, 60s) == "OKAYOKAY";
}

std::string Client::read(std::size_t count, std::chrono::milliseconds wait) {
  std::string got;
  if (fd_ < 0) return got;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<char> buf(65536);
  while (got.size() < count && ready(fd_, POLLIN, deadline)) {
    // Asking recv for no more than is still missing leaves any later bytes unread for the next
    // call. The result may be shorter than count after EOF, an error or the deadline.
    const ssize_t n = ::recv(fd_, buf.data(), std::min(buf.size(), count - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  return got;
}

bool Client::waitClosed(std::chrono::milliseconds wait) {
  if (fd_ < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::vector<char> buf(65536);
  // Data still arriving is read and discarded; only EOF or a receive error counts as closed. The
  // result is false when the deadline passes with the socket still open.
  while (ready(fd_, POLLIN, deadline)) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
  }
  return false;
}

void Client::shutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Client::reset() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close send a reset instead of an orderly FIN.
  const linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
}

// ---- Rig ---------------------------------------------------------------------------------------

Rig::Rig() : Rig(Options{}) {}

Rig::Rig(Options options) : options_(std::move(options)), adb_(std::make_unique<StandInAdb>()) {
  // The relay port is fixed here, before either process starts, because startProgram passes it as
  // --relay-host.
  relayPort_ = test::freePort();
  test::writeFile(work() + "/tokens", std::string(kToken) + "\n");
  // The adb tool as share mode runs it: "start-server" does nothing, "devices -l" lists the one
  // device.
  std::filesystem::create_directories(work() + "/bin");
  // The script answers only "devices" with the one-device listing and exits 0 for every other
  // subcommand. The serial and model reach the output through printf's %s, so their bytes are
  // printed as text, not as format directives.
  test::writeExecutable(work() + "/bin/adb",
                        "#!/bin/sh\n"
                        "[ \"$1\" = devices ] && printf 'List of devices attached\\n%s\\tdevice "
                        "product:x model:%s device:x transport_id:1\\n' '" +
                            options_.serial + "' '" + options_.model + "'\nexit 0\n");
}

Rig::~Rig() {
  // The program is stopped before the relay it may be linked to.
  program_.stop();
  relay_.stop();
}

std::string Rig::startRelay() {
  const std::string portFile = work() + "/relay.port";
  ::unlink(portFile.c_str());
  std::vector<std::string> argv = {KORVANE_RELAY_PROGRAM, "--listen", "127.0.0.1:" + std::to_string(relayPort_),
                                   "--cert", test::certPath("server.pem"), "--key",
                                   test::certPath("server-key.pem"), "--tokens", work() + "/tokens",
                                   "--port-file", portFile, "--port-range", options_.portRange,
                                   // Dozens of handshakes at once on a loaded two-core machine
                                   // (or under a sanitizer) can take longer than the default.
                                   "--handshake-timeout", "60"};
  argv.insert(argv.end(), options_.relayArgs.begin(), options_.relayArgs.end());
  // Each start gets its own relayN.out and relayN.err, so relayErrors can gather the output of
  // every run after a killRelay and restart.
  const std::string n = std::to_string(++relayStarts_);
  std::string error;
  if (!relay_.start(argv, work() + "/relay" + n + ".out", work() + "/relay" + n + ".err", &error))
    return error;
  // Readiness means the relay has written its port file; an early exit ends the wait at once and
  // is reported with its stderr.
  if (!test::waitFor([&] { return !test::readFile(portFile).empty() || !relay_.running(); }, 60s) ||
      !relay_.running())
    return "relay did not start: " + relayErrors();
  return {};
}

void Rig::killRelay() {
  if (relay_.pid() > 0) ::kill(relay_.pid(), SIGKILL);
  relay_.stop();  // reaps it
}

std::string Rig::startProgram() {
  controlPort_ = test::freePort();
  entryPort_ = test::freePort();
  const std::uint16_t adbPort = options_.adbPort ? options_.adbPort : adb_->port();
  // The program reads no settings of its own from the environment; these are the system's: where
  // to find adb, and the trusted roots (the test CA).
  std::vector<std::string> argv = {
      "/usr/bin/env",
      "PATH=" + work() + "/bin:/usr/bin:/bin",
      "HOME=" + work(),
      "SSL_CERT_FILE=" + test::certPath("ca.pem"),
      KORVANE_PROGRAM,
      "--no-window",
      "--control-port", std::to_string(controlPort_),
      "--entry-port", std::to_string(entryPort_),
      "--adb-port", std::to_string(adbPort),
      "--relay-host", "localhost:" + std::to_string(relayPort_)};
  std::string error;
  if (!program_.start(argv, work() + "/program.out", work() + "/program.err", &error)) return error;
  // The program counts as started once /api/status parses as a JSON object.
  if (!test::waitFor([&] { return status().is_object() || !program_.running(); }, 60s) ||
      !program_.running())
    return "program did not start: " + programErrors();
  return {};
}

nlohmann::json Rig::status() {
  // Parsing without exceptions turns an empty or broken reply into a discarded value, so callers
  // test is_object().
  return nlohmann::json::parse(test::httpRequest(controlPort_, "GET", "/api/status"), nullptr, false);
}

nlohmann::json Rig::post(const std::string& path, const nlohmann::json& body) {
  return nlohmann::json::parse(test::httpRequest(controlPort_, "POST", path, body.dump()), nullptr, false);
}

std::vector<std::string> Rig::rawLogs() {
  std::vector<std::string> out;
  const auto doc = status();
  if (!doc.is_object() || !doc.contains("logs")) return out;
  for (const auto& line : doc["logs"]) out.push_back(line.get<std::string>());
  return out;
}

std::vector<std::string> Rig::logs() {
  std::vector<std::string> out;
  for (const auto& text : rawLogs()) {
    const auto bar = text.find(" | ");
    // Everything up to and including the first " | " is dropped; lines without it are kept whole.
    out.push_back(bar == std::string::npos ? text : text.substr(bar + 3));
  }
  return out;
}

std::vector<std::string> Rig::linesSince(const std::vector<std::string>& before,
                                         const std::vector<std::string>& now) {
  // The last few lines of the snapshot, found again in the newer log, mark where it ended.
  const std::size_t m = std::min<std::size_t>(5, before.size());
  // With an empty snapshot, every current line is new.
  if (m == 0) return now;
  // Example: before [a, b, c], now [a, b, c, d, e], m = 3. At end = 5 the window c, d, e fails; at
  // end = 4, b, c, d fails; at end = 3, a, b, c matches, giving [d, e]. Searching from the back
  // takes the latest match.
  for (std::size_t end = now.size(); end >= m; --end) {
    if (std::equal(before.end() - static_cast<long>(m), before.end(), now.begin() + static_cast<long>(end - m)))
      return {now.begin() + static_cast<long>(end), now.end()};
  }
  // When the snapshot's tail cannot be found at all, the whole current log is returned.
  return now;
}

long Rig::countLines(const std::vector<std::string>& lines, const std::string& needle) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

// Returns the first line containing the needle, with its prefix stripped; empty when none appears
// within the wait.
std::string Rig::waitLog(const std::string& needle, std::chrono::milliseconds wait) {
  std::string found;
  test::waitFor(
      [&] {
        for (const auto& line : logs())
          if (line.find(needle) != std::string::npos) {
            found = line;
            return true;
          }
        return false;
      },
      wait);
  return found;
}

std::string Rig::allLogs() {
  std::string all;
  for (const auto& line : logs()) all += line + "\n";
  return all;
}

int Rig::shareAndConnect() {
  const auto started = post("/api/start-server", {{"token", kToken}, {"selected", {options_.serial}}});
  EXPECT_EQ(started, nlohmann::json::parse(R"({"ok":true})")) << started.dump();
  // The port is read as the number after the last space of the line that announces the remote
  // port. Without that line the result is 0 and connect mode is not started.
  const std::string portLine = waitLog(options_.serial + ": 远程端口 ");
  EXPECT_FALSE(portLine.empty()) << allLogs() << relayErrors();
  if (portLine.empty()) return 0;
  const int port = std::atoi(portLine.c_str() + portLine.rfind(' ') + 1);
  const auto connected = post("/api/start-client", {{"token", kToken}, {"port", port}});
  EXPECT_EQ(connected, nlohmann::json::parse(R"({"ok":true})")) << connected.dump();
  return port;
}

nlohmann::json Rig::relayHealth() {
  const auto reply = relay::test::httpGet(relayPort_, "/healthz", {}, 10s);
  // Every count is reported as -1 when the relay does not answer 200, so waitAgents(0) cannot pass
  // while the relay is down.
  if (reply.status != 200) return nlohmann::json{{"agents", -1}, {"connections", -1}, {"pending", -1}, {"tunnels", -1}};
  return nlohmann::json::parse(reply.body, nullptr, false);
}

bool Rig::waitAgents(long agents, std::chrono::milliseconds wait) {
  return test::waitFor([&] { return relayHealth().value("agents", -1L) == agents; }, wait);
}

std::string Rig::relayErrors() const {
  std::string all;
  for (int i = 1; i <= relayStarts_; ++i) all += test::readFile(work() + "/relay" + std::to_string(i) + ".err");
  // Only the last 20000 characters are kept, which bounds failure messages.
  return all.size() > 20000 ? all.substr(all.size() - 20000) : all;
}

std::string Rig::programErrors() const { return test::readFile(work() + "/program.err"); }

}  // namespace korvane::reliability
