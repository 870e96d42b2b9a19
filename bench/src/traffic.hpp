#pragma once
// The two ends of every measured path: a server standing in for the ADB server, and the client
// measurements. Plain blocking sockets with time limits; both ends turn Nagle's algorithm off so
// that only the path in between is measured.
//
// Every connection starts the way an ADB client opens a device service: "host:transport:SERIAL"
// (four hex digits of length first), answered "OKAY", then a service request, answered "OKAY";
// the device tunnel of a sharing korvane lets a connection through only after that. Then the
// server's own protocol, commands one after another:
//   'E'                 echo every byte from here on, until the client closes
//   'S' N(8 bytes, LE)  answer 'R', take N bytes of the test pattern, answer 'K' (or 'X' if
//                       the bytes differ from the pattern)
//   'G' N(8 bytes, LE)  answer 'R', wait for one byte, then send N bytes of the pattern
// The pattern is a fixed pseudo-random stream, so corrupted, lost or reordered bytes are caught
// at either end.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// A failed measurement: the path broke, lost data or took longer than its limit.
struct PathError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class EchoServer {
 public:
  EchoServer() = default;
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // Listens on 127.0.0.1 on a free port and serves every connection on a thread of its own.
  void start();
  // Closes the listener and every connection, and waits (boundedly) for the threads.
  void stop();
  unsigned short port() const { return port_; }
  std::size_t openConnections() const { return live_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> live_{0};
  std::atomic<bool> acceptorDone_{false};
  std::mutex mutex_;
  std::set<int> connections_;
};

using Clock = std::chrono::steady_clock;

// How a client connects: every send and receive waits at most `io`; `serial` is the device the
// opening requests name.
struct Limits {
  std::chrono::seconds io{60};
  std::string serial;
};

// A connected client socket (TCP_NODELAY, timeouts set) that has opened the service; closes on
// destruction.
class Connection {
 public:
  Connection(unsigned short port, const Limits& limits);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void sendAll(const void* data, std::size_t size);
  void receiveAll(void* data, std::size_t size);
  // Sends a command byte and its 8-byte count; waits for the server's 'R'.
  void command(char what, std::uint64_t count);
  // 'S': N pattern bytes to the server; the time from the first byte to the server's answer.
  double upload(std::uint64_t bytes);
  // 'G': N pattern bytes from the server; the time from the request to the last byte.
  double download(std::uint64_t bytes);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Time from the start of connect() to the first echoed byte, in microseconds.
double connectToFirstEcho(unsigned short port, const Limits& limits);

// Round trips of `size`-byte messages over one echo connection, in microseconds; stops after
// `count` samples or when `budget` is spent (at least one sample). The first few are warm-up.
std::vector<double> roundTrips(unsigned short port, int count, std::chrono::milliseconds budget,
                               std::size_t size, const Limits& limits);

// `streams` connections upload `bytesEach` at the same time, started together once all are
// connected; returns the bytes per second they carry together.
double parallelUpload(unsigned short port, int streams, std::uint64_t bytesEach, const Limits& limits);

// Checks one chunk against the pattern at stream offset `offset`.
bool matchesPattern(const char* data, std::size_t size, std::uint64_t offset);

}  // namespace bench
