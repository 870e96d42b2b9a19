#pragma once
// The whole system as a user runs it, for fault and load tests: the korvane program (both
// roles, --no-window) and korvane-relay as child processes, a stand-in ADB server in this
// process, and plain TCP clients for the local entry. Everything on ephemeral ports. Light header:
// no Asio, no Beast.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adb_harness.hpp"

namespace korvane::reliability {

using namespace std::chrono_literals;

// True in a sanitizer build: the programs' memory then says nothing about their own use (shadow
// memory, quarantined frees), so memory bounds are not checked there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// What /proc says about one process right now; -1 where it could not be read.
struct ProcessCounts {
  long threads = -1;
  long fds = -1;
  long rssKiB = -1;
};
ProcessCounts countsOf(pid_t pid);

// A test size: the environment variable KORVANE_SOAK_<name> when set (tests/reliability/soak.sh
// sets them for long runs), else `fallback`.
long sizeSetting(const char* name, long fallback);

// Deterministic bytes for a stream: byte `offset` of stream `seed`.
char patternByte(std::uint64_t seed, std::uint64_t offset);
std::string patternBytes(std::uint64_t seed, std::uint64_t offset, std::size_t count);

// The device serial the rig shares unless told otherwise.
inline constexpr const char* kDefaultSerial = "rel-dev-1";

// What an ADB client sends to reach service `mode` of device `serial`: a transport switch to the
// device, then a "shell:" request naming the mode, both in the smart-socket form (four hex digits
// of length, then the request). The sharing side's gate lets exactly this through.
std::string serviceRequests(std::string_view mode, std::string_view serial = kDefaultSerial);

// A stand-in for the local ADB server. It answers a transport switch to any serial with OKAY,
// then a "shell:MODE" request with OKAY, after which MODE picks its behaviour:
//   "ECHO"          every byte after the request comes back, until the client ends its side;
//   "SINK"          every byte is read and counted (sinkBytes());
//   "STALL"         nothing more is read, until the client ends the connection;
//   "SOURCE S N"    N bytes of patternBytes(S, 0, N) are written, then the connection closes;
//                   sourceBytes() counts what the network took so far.
// Any other request ends the connection.
class StandInAdb {
 public:
  StandInAdb();  // listens on 127.0.0.1, a free port
  ~StandInAdb();
  StandInAdb(const StandInAdb&) = delete;
  StandInAdb& operator=(const StandInAdb&) = delete;

  std::uint16_t port() const { return port_; }
  // Stops listening and drops every connection; start() listens again on the same port.
  void stop();
  bool start();

  long active() const { return active_.load(); }
  std::uint64_t sinkBytes() const { return sinkBytes_.load(); }
  std::uint64_t sourceBytes() const { return sourceBytes_.load(); }

 private:
  void acceptLoop(int listener);
  void serve(int fd);

  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> running_{false};
  std::atomic<long> active_{0};
  std::atomic<std::uint64_t> sinkBytes_{0}, sourceBytes_{0};
  std::mutex mutex_;
  std::vector<int> connections_;
  std::thread acceptThread_;
};

// One plain TCP client connection to 127.0.0.1:port; every wait has a deadline.
class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False once the peer is gone.
  bool send(std::string_view bytes);
  // Sends serviceRequests(mode, serial) and reads the two OKAY answers; false when they do not
  // come.
  bool openService(std::string_view mode, std::string_view serial = kDefaultSerial);
  // Up to `count` bytes: fewer when the peer ended the stream or `wait` passed.
  std::string read(std::size_t count, std::chrono::milliseconds wait);
  // Whether the peer ended the connection (end of stream or reset) within `wait`; bytes that
  // still arrive are read and dropped.
  bool waitClosed(std::chrono::milliseconds wait);
  void shutdownSend();
  // Closes with a reset (SO_LINGER 0), as a client that vanishes.
  void reset();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// korvane-relay and the program as child processes, and the stand-in ADB server.
class Rig {
 public:
  struct Options {
    std::string serial = kDefaultSerial;
    std::string model = "Rel_Phone";
    // Remote ports the relay hands out; one port, so that a restarted relay gives the device the
    // same port again and connect mode can stay as it is.
    std::string portRange = "20000-20000";
    // Extra arguments for korvane-relay.
    std::vector<std::string> relayArgs;
    // The ADB server the program's tunnels reach; 0: the stand-in's.
    std::uint16_t adbPort = 0;
  };

  Rig();
  explicit Rig(Options options);
  ~Rig();

  // Starts korvane-relay on its port (the same port every time); empty on success, else why not.
  std::string startRelay();
  // Ends the relay at once (SIGKILL), as a crash or a power cut would.
  void killRelay();
  // Starts the program; empty on success, else why not.
  std::string startProgram();

  // One request to the program's control server; the reply's JSON (discarded when not JSON).
  nlohmann::json status();
  nlohmann::json post(const std::string& path, const nlohmann::json& body = nlohmann::json::object());
  // The message part of the program's log lines, oldest first (at most the last 300).
  std::vector<std::string> logs();
  // Whole log lines, with their time stamps.
  std::vector<std::string> rawLogs();
  // The lines of `now` that came after the snapshot `before` (both from rawLogs()), also when
  // old lines have left the log meanwhile.
  static std::vector<std::string> linesSince(const std::vector<std::string>& before,
                                             const std::vector<std::string>& now);
  // How many of `lines` contain `needle`.
  static long countLines(const std::vector<std::string>& lines, const std::string& needle);
  // Waits until a log line contains `needle`; returns that line's message ("" when none came).
  std::string waitLog(const std::string& needle, std::chrono::milliseconds wait = 60s);
  std::string allLogs();

  // Starts share mode for the device and connect mode for its remote port; returns the port, or
  // 0 (with a test failure) when something did not come up.
  int shareAndConnect();

  // korvane-relay's /healthz counts: agents, connections, pending, tunnels (-1: no answer).
  nlohmann::json relayHealth();
  // Waits until the relay reports `agents` registered agents.
  bool waitAgents(long agents, std::chrono::milliseconds wait = 60s);

  pid_t programPid() const { return program_.pid(); }
  pid_t relayPid() const { return relay_.pid(); }
  std::uint16_t entryPort() const { return entryPort_; }
  std::uint16_t relayPort() const { return relayPort_; }
  std::uint16_t controlPort() const { return controlPort_; }
  StandInAdb& adb() { return *adb_; }
  const std::string& work() const { return work_.path(); }
  const Options& options() const { return options_; }
  static constexpr const char* kToken = "rel token&=/+中";

  // The relay's and the program's standard error, for failure messages.
  std::string relayErrors() const;
  std::string programErrors() const;

 private:
  Options options_;
  test::TempDir work_;
  std::unique_ptr<StandInAdb> adb_;
  test::ChildProcess relay_, program_;
  std::uint16_t relayPort_ = 0, controlPort_ = 0, entryPort_ = 0;
  int relayStarts_ = 0;
};

}  // namespace korvane::reliability
