/*
 * Binds a listener at port 0, reads back the port the system chose, and runs an endless accept
 * loop on a private io_context driven by one dedicated thread. Each accepted socket goes to a
 * detached coroutine from the handler, so connections run concurrently and a handler's exception
 * ends only that connection.
 */
#include "loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "test_support.hpp"

namespace korvane::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

LoopbackServer::LoopbackServer(Handler handler, const std::string& address)
    : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
          asio::co_spawn(io_, handler_(std::move(socket)), asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
  // Stopping first makes run() return on the server thread, so the join cannot wait forever.
  io_.stop();
  thread_.join();
}

asio::ssl::context serverTlsContext(const std::string& name) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file(certPath(name + ".pem"));
  ctx.use_private_key_file(certPath(name + "-key.pem"), asio::ssl::context::pem);
  return ctx;
}

}  // namespace korvane::test
