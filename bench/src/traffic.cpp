/*
 * Carries the benchmark's test traffic at both ends of a path. An echo server on the loopback
 * address answers the ADB-style opening requests and then the 'E', 'S' and 'G' commands, and the
 * client helpers connect through a path, open the service and time transfers. One detached thread
 * accepts and one more serves each connection; a mutex-guarded socket set and an atomic live count
 * let stop() shut every connection down and wait for the threads. Both ends check data against the
 * same pattern at each byte's stream offset, so damage shows up wherever it happens. start() must
 * run before any client connects.
 */
#include "traffic.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

namespace bench {

namespace {

// The pattern repeats every kPeriod bytes (not a power of two, so it never lines up with the
// tunnels' chunk sizes); it is stored twice so that any window of up to kPeriod bytes is one
// contiguous run.
constexpr std::size_t kPeriod = 1000003;
// The largest single read or send. Because it is smaller than kPeriod, a window p + (done %
// kPeriod) of this size always stays inside the doubled pattern: at done = 1,000,000 the window
// ends at byte 1,262,144, below 2,000,006.
constexpr std::size_t kIoChunk = 256 * 1024;

// The pattern is built once, on first call, as a function-local static, and then only read, so
// server and client threads share one copy.
const char* pattern() {
  static const std::unique_ptr<char[]> data = [] {
    auto p = std::make_unique<char[]>(2 * kPeriod);
    std::mt19937_64 random(20240611);
    // Each draw fills 8 bytes; the last step copies only what is left, 3 bytes when i = 1,000,000,
    // so nothing is written past the first copy.
    for (std::size_t i = 0; i < kPeriod; i += 8) {
      const std::uint64_t v = random();
      std::memcpy(p.get() + i, &v, std::min<std::size_t>(8, kPeriod - i));
    }
    // The second copy lets a read at any offset below kPeriod run on for up to kPeriod bytes
    // without wrapping.
    std::memcpy(p.get() + kPeriod, p.get(), kPeriod);
    return p;
  }();
  return data.get();
}

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void noDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Server side: whole reads and writes without time limits (a tunnel may sit idle for long);
// false when the peer went away.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; a result of 0
    // counts as the peer being gone.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Little-endian, to match Connection::command: the bytes 01 02 00 00 00 00 00 00 give 0x0201 =
// 513.
std::uint64_t decodeCount(const unsigned char* b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The opening requests: any "host:..." request and then one service request, each answered
// "OKAY". False when the client went away or sent something else.
bool openService(int fd) {
  for (;;) {
    char header[5] = {};
    if (!readAll(fd, header, 4)) return false;
    char* end = nullptr;
    // The zeroed fifth byte stops strtoul after the header; "000c" gives 12. If end falls short of
    // header + 4, some character was not hex and the request is refused.
    const unsigned long length = std::strtoul(header, &end, 16);
    if (end != header + 4 || length == 0) return false;
    std::string request(length, '\0');
    if (!readAll(fd, request.data(), length) || !writeAll(fd, "OKAY", 4)) return false;
    // Only the first request that does not start with "host:" ends the opening, so the server
    // accepts any number of host requests before it.
    if (!request.starts_with("host:")) return true;
  }
}

std::string hostRequest(const std::string& request) {
  char header[5];
  // %04zx pads the length to four hex digits: "bench:" becomes "0006bench:".
  std::snprintf(header, sizeof header, "%04zx", request.size());
  return header + request;
}

}  // namespace

bool matchesPattern(const char* data, std::size_t size, std::uint64_t offset) {
  const char* p = pattern();
  while (size > 0) {
    // Offset 1,000,010 starts the comparison at pattern byte 7; n never exceeds kPeriod, so p + at
    // + n stays inside the doubled pattern.
    const std::size_t at = offset % kPeriod;
    const std::size_t n = std::min(size, kPeriod);
    if (std::memcmp(data, p + at, n) != 0) return false;
    data += n;
    size -= n;
    offset += n;
  }
  return true;
}

// ---- server ---------------------------------------------------------------------------------

EchoServer::~EchoServer() { stop(); }

void EchoServer::start() {
  // Builds the pattern now, so the first measured transfer does not pay for building it.
  pattern();
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(errnoText("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // With the port left at zero the kernel picks a free one, which getsockname then reads back into
  // port_.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 1024) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(errnoText("echo server listen"));
  port_ = ntohs(addr.sin_port);
  std::thread([this] { acceptLoop(); }).detach();
}

void EchoServer::acceptLoop() {
  for (;;) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms poll timeout makes the loop look at stopping_ regularly instead of blocking in
    // accept for good.
    const int ready = ::poll(&p, 1, 100);
    if (stopping_) break;
    if (ready <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      // The socket is recorded before its thread starts so that stop() can shut it down from the
      // beginning.
      std::lock_guard lock(mutex_);
      connections_.insert(fd);
    }
    ++live_;
    try {
      std::thread([this, fd] { serve(fd); }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex_);
      connections_.erase(fd);
      ::close(fd);
      --live_;
    }
  }
  // Tells stop() the acceptor no longer polls the listener, so the listener may be closed.
  acceptorDone_ = true;
}

void EchoServer::serve(int fd) {
  noDelay(fd);
  std::vector<char> buffer(kIoChunk);
  const char* p = pattern();
  for (bool open = openService(fd); open;) {
    char what = 0;
    if (!readAll(fd, &what, 1)) break;
    // Echo mode lasts until the client closes and ends the connection; no further commands are
    // read.
    if (what == 'E') {
      for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !writeAll(fd, buffer.data(), static_cast<std::size_t>(n))) break;
      }
      break;
    }
    unsigned char count[8];
    // Any byte other than 'S' or 'G', or a short count, ends the connection.
    if ((what != 'S' && what != 'G') || !readAll(fd, reinterpret_cast<char*>(count), 8)) break;
    const std::uint64_t total = decodeCount(count);
    if (!writeAll(fd, "R", 1)) break;
    bool ok = true;
    if (what == 'S') {
      std::uint64_t done = 0;
      bool same = true;
      while (done < total) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - done));
        const ssize_t n = ::recv(fd, buffer.data(), want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;
          break;
        }
        // After a mismatch the loop still reads all N bytes, so 'X' is sent only once the client
        // has finished sending.
        same = same && matchesPattern(buffer.data(), static_cast<std::size_t>(n), done);
        done += static_cast<std::uint64_t>(n);
      }
      ok = ok && writeAll(fd, same ? "K" : "X", 1);
    } else {
      // The client starts its clock before sending this byte, so its download time includes the
      // request.
      char go = 0;
      ok = readAll(fd, &go, 1);
      for (std::uint64_t done = 0; ok && done < total;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kIoChunk, total - done));
        ok = writeAll(fd, p + done % kPeriod, n);
        done += n;
      }
    }
    if (!ok) break;
  }
  {
    std::lock_guard lock(mutex_);
    connections_.erase(fd);
  }
  ::close(fd);
  --live_;
}

void EchoServer::stop() {
  if (listener_ < 0) return;
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    // Shutting the sockets down wakes serve threads blocked in recv or send, so they finish and
    // lower live_.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  // Detached threads: give them a bounded moment to notice, then leave them to the process.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while ((!acceptorDone_ || live_ > 0) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // If the acceptor is still running it may yet poll the listener, so the listener is then left
  // open.
  if (acceptorDone_) ::close(listener_);
  listener_ = -1;
}

// ---- client ---------------------------------------------------------------------------------

Connection::Connection(unsigned short port, const Limits& limits) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw PathError(errnoText("socket"));
  // The limit is whole seconds. When it runs out, send and recv fail with EAGAIN or EWOULDBLOCK,
  // which sendAll and receiveAll report as a timeout.
  timeval timeout{static_cast<time_t>(limits.io.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  noDelay(fd_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A throwing constructor runs no destructor, so the socket is closed here by hand and again in
  // the catch below.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const std::string text = errnoText("connect");
    ::close(fd_);
    throw PathError(text);
  }
  try {
    // As an ADB client opens a service: each request waits for the answer to the one before.
    for (const std::string& request : {"host:transport:" + limits.serial, std::string("bench:")}) {
      const std::string message = hostRequest(request);
      sendAll(message.data(), message.size());
      char answer[4];
      receiveAll(answer, 4);
      if (std::string_view(answer, 4) != "OKAY")
        throw PathError("'" + request + "' was answered '" + std::string(answer, 4) + "'");
    }
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

Connection::~Connection() { ::close(fd_); }

void Connection::sendAll(const void* data, std::size_t size) {
  auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw PathError("send timed out");
    if (n <= 0) throw PathError(errnoText("send"));
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void Connection::receiveAll(void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd_, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw PathError("receive timed out");
    if (n < 0) throw PathError(errnoText("receive"));
    // recv returning 0 means the path closed the connection before all bytes arrived.
    if (n == 0) throw PathError("the path closed the connection");
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

void Connection::command(char what, std::uint64_t count) {
  unsigned char message[9];
  message[0] = static_cast<unsigned char>(what);
  // The count goes out least significant byte first, as decodeCount reads it: 513 is sent as 01 02
  // 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) message[1 + i] = static_cast<unsigned char>(count >> (8 * i));
  sendAll(message, sizeof message);
  char ready = 0;
  receiveAll(&ready, 1);
  if (ready != 'R') throw PathError(std::string("unexpected answer to a command: byte ") + std::to_string(int(ready)));
}

double Connection::upload(std::uint64_t bytes) {
  command('S', bytes);
  const char* p = pattern();
  // The clock starts after 'R', so connecting and the command are not counted, and it stops at the
  // server's verdict, which comes only after the server has received and checked every byte.
  const auto start = Clock::now();
  for (std::uint64_t done = 0; done < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kIoChunk, bytes - done));
    sendAll(p + done % kPeriod, n);
    done += n;
  }
  char answer = 0;
  receiveAll(&answer, 1);
  const double taken = seconds(Clock::now() - start);
  if (answer == 'X') throw PathError("the server received bytes that differ from those sent");
  if (answer != 'K') throw PathError("unexpected answer after an upload");
  return taken;
}

double Connection::download(std::uint64_t bytes) {
  command('G', bytes);
  std::vector<char> buffer(kIoChunk);
  const auto start = Clock::now();
  // The server holds back data until this byte arrives, so the measured time covers the request
  // plus the whole transfer.
  sendAll("g", 1);
  std::uint64_t done = 0;
  while (done < bytes) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bytes - done));
    const ssize_t n = ::recv(fd_, buffer.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) throw PathError("download timed out");
    if (n <= 0) throw PathError("the path closed the connection during a download");
    if (!matchesPattern(buffer.data(), static_cast<std::size_t>(n), done))
      throw PathError("downloaded bytes differ from those the server sent");
    done += static_cast<std::uint64_t>(n);
  }
  return seconds(Clock::now() - start);
}

double connectToFirstEcho(unsigned short port, const Limits& limits) {
  // The time includes connect() and both opening round trips; "Ex" switches the server to echo
  // mode and then sends one byte to come back.
  const auto start = Clock::now();
  Connection c(port, limits);
  c.sendAll("Ex", 2);
  char back = 0;
  c.receiveAll(&back, 1);
  const double taken = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (back != 'x') throw PathError("the first echoed byte differs from the one sent");
  return taken;
}

std::vector<double> roundTrips(unsigned short port, int count, std::chrono::milliseconds budget,
                               std::size_t size, const Limits& limits) {
  constexpr int kWarmUp = 10;
  Connection c(port, limits);
  c.sendAll("E", 1);
  std::vector<char> out(size), in(size);
  std::memcpy(out.data(), pattern(), size);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(count));
  const auto deadline = Clock::now() + budget;
  for (int i = 0; i < count + kWarmUp; ++i) {
    // The first byte holds the index (wrapping at 256), so a late echo of the previous message
    // cannot pass the comparison.
    out[0] = static_cast<char>(i);  // each message differs from the previous one
    const auto start = Clock::now();
    c.sendAll(out.data(), size);
    c.receiveAll(in.data(), size);
    const auto end = Clock::now();
    if (in != out) throw PathError("an echoed message differs from the one sent");
    if (i >= kWarmUp) samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    // The deadline ends the loop only once there is a sample, so warm-up rounds never end it and
    // at least one sample is always returned.
    if (end > deadline && !samples.empty()) break;
  }
  return samples;
}

double parallelUpload(unsigned short port, int streams, std::uint64_t bytesEach, const Limits& limits) {
  std::vector<std::unique_ptr<Connection>> connections;
  // Connecting and sending the commands happen before the threads start, so setup falls outside
  // the timed part.
  for (int i = 0; i < streams; ++i) {
    connections.push_back(std::make_unique<Connection>(port, limits));
    connections.back()->command('S', bytesEach);
  }
  // The main thread is the extra party: it passes the barrier together with the workers and starts
  // the clock right after.
  std::barrier sync(streams + 1);
  // Exceptions cannot leave a thread, so each thread stores its error, and after the join the
  // first stored error is thrown.
  std::vector<std::string> errors(static_cast<std::size_t>(streams));
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&, i] {
      sync.arrive_and_wait();
      try {
        Connection& c = *connections[static_cast<std::size_t>(i)];
        const char* p = pattern();
        for (std::uint64_t done = 0; done < bytesEach;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kIoChunk, bytesEach - done));
          c.sendAll(p + done % kPeriod, n);
          done += n;
        }
        char answer = 0;
        c.receiveAll(&answer, 1);
        if (answer != 'K') errors[static_cast<std::size_t>(i)] = "a parallel upload arrived damaged";
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(i)] = e.what();
      }
    });
  }
  sync.arrive_and_wait();
  const auto start = Clock::now();
  for (auto& t : threads) t.join();
  const double taken = seconds(Clock::now() - start);
  for (const auto& e : errors)
    if (!e.empty()) throw PathError(e);
  // Throughput is total bytes over wall time: 4 streams of 100 MB each in 2 s give 200 MB/s.
  return static_cast<double>(bytesEach) * streams / taken;
}

}  // namespace bench
