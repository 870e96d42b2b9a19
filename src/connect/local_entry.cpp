#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "connect/client_tunnel.hpp"
#include "connect/connect_mode.hpp"
#include "core/os_error.hpp"
#include "core/thread.hpp"

namespace korvane {

namespace {
constexpr auto kIdlePoll = std::chrono::milliseconds(60);
constexpr int kBacklog = 128;
}  // namespace

std::variant<LocalEntry, LocalEntry::Failure> LocalEntry::open(const std::string& host,
                                                               std::uint16_t port) {
  using Step = Failure::Step;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return Failure{Step::Bind, rc == EAI_SYSTEM ? osErrorText(errno)
                                                : std::string("failed to lookup address "
                                                              "information: ") + gai_strerror(rc)};
  std::string last = "could not resolve to any address";
  int fd = -1;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = osErrorText(errno);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, kBacklog) == 0) break;
    last = osErrorText(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return Failure{Step::Bind, last};

  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd);
    return Failure{Step::NonBlocking, osErrorText(err)};
  }
  return LocalEntry(fd);
}

LocalEntry::LocalEntry(LocalEntry&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LocalEntry::~LocalEntry() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t LocalEntry::port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

void LocalEntry::acceptLoop(LocalEntry entry, std::string token, std::uint16_t remotePort,
                            ConnectContext context) {
  AppState& state = *context.state;
  bool starved = false;  // out of descriptors or memory, and said so
  while (state.clientRunning.load()) {
    // Idle, the loop wakes every kIdlePoll to look at the running flag; a connection that
    // arrives meanwhile is taken at once instead of after the rest of a blind sleep.
    pollfd waiting{entry.fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(kIdlePoll.count())) == 0) continue;
    const int client = ::accept4(entry.fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) continue;
      // A connection that died in the backlog, or a signal: nothing wrong with the listener.
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Out of descriptors or memory passes once connections end: say so once, and keep the
      // entry open rather than leave connect mode running without a listener.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        if (!std::exchange(starved, true)) state.logs.append("本机连接监听失败：" + osErrorText(err));
        std::this_thread::sleep_for(kIdlePoll);
        continue;
      }
      state.logs.append("本机连接监听失败：" + osErrorText(err));
      break;
    }
    starved = false;
    if (auto ec = spawnDetached([client, token, remotePort, context] {
          ClientTunnel::bridge(client, token, remotePort, context);
        })) {
      // Only this connection is lost; the entry keeps accepting.
      state.logs.append("远程桥接线程启动失败：" + osErrorText(ec));
      ::close(client);
    }
  }
  // `entry` closes the listener here, freeing the port.
}

namespace ConnectMode {

std::error_code startListener(LocalEntry entry, std::string token, std::uint16_t remotePort,
                              const ConnectContext& context) {
  // The entry moves into the thread only once the thread exists; a refused thread leaves it to be
  // closed here.
  auto shared = std::make_shared<LocalEntry>(std::move(entry));
  return spawnDetached([shared, token = std::move(token), remotePort, context]() mutable {
    LocalEntry::acceptLoop(std::move(*shared), std::move(token), remotePort, std::move(context));
  });
}

}  // namespace ConnectMode
}  // namespace korvane
