/*
 * Carries one accepted local ADB connection over its own relay link. bridge builds a
 * single-threaded io_context, spawns the run coroutine on it and returns once that coroutine
 * finishes. run opens the link first and only then wraps the local descriptor in an asio socket
 * and pumps bytes both ways. The shared Descriptor closes the descriptor on every path where no
 * socket took it over.
 */
#include "connect/client_tunnel.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <optional>

#include "core/os_error.hpp"
#include "relay/link_url.hpp"
#include "tunnel/tunnel_pump.hpp"

namespace korvane::ClientTunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Owns the accepted descriptor until a socket object takes it over.
struct Descriptor {
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
  // A value of -1 means a socket took the descriptor over, so it is not closed twice.
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// assign needs the protocol that matches the socket's real family; a failed lookup counts as IPv4.
bool isV6(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
         addr.ss_family == AF_INET6;
}

// Both this frame and bridge hold `local`, so the descriptor stays owned until both let go,
// whichever ends first.
asio::awaitable<void> run(std::shared_ptr<Descriptor> local, std::string token,
                          std::uint16_t remotePort, ConnectContext context) {
  AppState& state = *context.state;
  auto opened = co_await RelayLink::open(adbClientUrl(context.relayBase, remotePort, token),
                                         context.link);
  if (auto* error = std::get_if<std::string>(&opened)) {
    state.logs.append("远程连接失败：" + *error);
    co_return;  // the local connection closes unread
  }
  RelayLink link = std::move(std::get<RelayLink>(opened));
  state.logs.append("远程 ADB 隧道已连接");

  // The local socket is built only after the link is up, so a refused link leaves the descriptor
  // in Descriptor's hands.
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  const int fd = local->fd;
  socket.assign(isV6(fd) ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    state.logs.append("本机 ADB 连接失败：" + osErrorText(ec));
    co_return;
  }
  local->fd = -1;  // the socket owns it now
  socket.non_blocking(true, ec);
  setNoDelay(socket);

  // Returns when either side ends; the link and socket close as the frame unwinds.
  co_await pumpTunnel(link, socket);
  state.logs.append("远程 ADB 隧道已关闭");
}

}  // namespace

void bridge(int fd, const std::string& token, std::uint16_t remotePort,
            const ConnectContext& context) {
  auto local = std::make_shared<Descriptor>(fd);
  std::optional<asio::io_context> ioc;
  try {
    // The concurrency hint 1 matches the single thread that runs it; construction can throw a
    // system_error.
    ioc.emplace(1);
  } catch (const boost::system::system_error& e) {
    context.state->logs.append("远程桥接线程启动失败：" + osErrorText(e.code()));
    return;  // the local connection closes with `local`
  }
  asio::co_spawn(*ioc, run(local, token, remotePort, context), asio::detached);
  // Blocks this bridge thread until the spawned coroutine completes and leaves the context without
  // work.
  ioc->run();
}

}  // namespace korvane::ClientTunnel
