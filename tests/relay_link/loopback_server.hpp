#pragma once
// A TCP server on loopback (ephemeral port) with its own io_context and thread, for the link
// tests: every accepted connection is handed to a coroutine the test supplies, which may speak
// TLS, WebSocket or raw bytes as the case needs.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <string>
#include <thread>

namespace korvane::test {

class LoopbackServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  // Listens on `address` ("127.0.0.1", "::1", ...) at a port the system picks.
  explicit LoopbackServer(Handler handler, const std::string& address = "127.0.0.1");
  // Stops the server's io_context and joins its thread; pending handlers are dropped.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  unsigned short port() const { return port_; }

 private:
  Handler handler_;  // outlives the coroutines it started (destroyed after io_)
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A server-side TLS context with one of the throwaway certificates, e.g. "server" for
// server.pem / server-key.pem.
boost::asio::ssl::context serverTlsContext(const std::string& name);

}  // namespace korvane::test
