/*
 * Owns the listening socket and runs an asynchronous accept loop that hands each accepted socket,
 * on a strand of its own, to startSession. The constructor binds synchronously and throws, so a
 * bad address or busy port is reported before start. Acceptor and timer work runs on the
 * acceptor's strand: start and stop dispatch there, and each completion re-arms accept, keeping at
 * most one accept outstanding. Handlers hold shared_from_this, so the Listener must already be
 * owned by a shared_ptr when start or stop is called.
 */
#include "listener.hpp"

#include <boost/asio/strand.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <stdexcept>

#include "server_core.hpp"
#include "session.hpp"

namespace korvane::relay {
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Brackets IPv6 hosts so that the colon before the port is unambiguous, as in "[::1]:443".
std::string endpointText(const tcp::endpoint& ep) {
  const auto address = ep.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(ep.port());
}

Listener::Listener(ServerCore& core)
    : core_(core), acceptor_(net::make_strand(core.ioc)), retry_(acceptor_.get_executor()) {
  boost::system::error_code ec;
  const auto address = net::ip::make_address(core.options.listenHost, ec);
  const tcp::endpoint wanted(address, core.options.listenPort);
  const std::string where = core.options.listenHost + ":" + std::to_string(core.options.listenPort);
  // make_address reported its error into ec; it is checked here, after where is built from the
  // configured host text.
  if (ec) throw std::runtime_error("cannot listen on " + where + ": bad address");
  const auto check = [&](const char* step) {
    if (ec) throw std::runtime_error("cannot listen on " + where + ": " + step + ": " + ec.message());
  };
  acceptor_.open(wanted.protocol(), ec);
  check("open");
  // Lets a restarted relay bind while connections of the previous one linger in TIME_WAIT.
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  check("set SO_REUSEADDR");
  acceptor_.bind(wanted, ec);
  check("bind");
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  check("listen");
  // With listenPort 0 this yields the port the kernel picked, which endpoint() then reports.
  endpoint_ = acceptor_.local_endpoint(ec);
  check("local address");
}

void Listener::start() {
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
}

void Listener::stop() {
  net::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    // Cancelling the retry timer stops a pending back-off from re-arming accept; accept also
    // returns at once on a closed acceptor.
    self->retry_.cancel();
  });
}

void Listener::accept() {
  if (!acceptor_.is_open()) return;
  // Every connection gets a strand of its own.
  acceptor_.async_accept(net::make_strand(core_.ioc),
                         [self = shared_from_this()](const boost::system::error_code& ec,
                                                     tcp::socket socket) {
                           self->onAccept(ec, std::move(socket));
                         });
}

void Listener::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  // Aborted accepts come from stop(); returning without re-arming ends the loop.
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors or memory: wait a little instead of spinning on the error.
    core_.log.warn("Could not accept a connection: " + ec.message());
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      // A cancelled wait carries an error, so a stopped listener does not resume accepting.
      if (!e) self->accept();
    });
    return;
  }
  // While stopping, the accepted socket is dropped with the handler and the loop is not re-armed.
  if (core_.stopping) return;
  // Over the limit, the socket is closed at once. The warning is written at most once per ten
  // seconds, however many connections arrive.
  if (core_.connections.load() >= core_.options.maxConnections) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastFullWarning_ > std::chrono::seconds(10)) {
      lastFullWarning_ = now;
      core_.log.warn("Connection limit of " + std::to_string(core_.options.maxConnections) +
                     " reached; closing new connections");
    }
    boost::system::error_code ignored;
    socket.close(ignored);
  } else {
    configure(socket);
    startSession(core_, std::move(socket));
  }
  accept();
}

void Listener::configure(tcp::socket& socket) {
  boost::system::error_code ec;
  // Tunnel traffic is interactive: no Nagle delay on small replies.
  socket.set_option(tcp::no_delay(true), ec);
  const auto idle = core_.options.tcpKeepalive.count();
  if (idle > 0) {
    socket.set_option(net::socket_base::keep_alive(true), ec);
    const int fd = socket.native_handle();
    const int idleSeconds = static_cast<int>(idle);
    // The probe interval is the idle time capped at 15 s. With the default 60 s idle and 4 probes,
    // a vanished peer is noticed after about 60 + 4 × 15 = 120 s; with 5 s idle, the interval is 5
    // s.
    const int interval = idleSeconds < 15 ? idleSeconds : 15;
    const int probes = 4;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  }
}

}  // namespace korvane::relay
