#pragma once
// Watching a connection for errors without slowing down its reads. Included only by sources
// that use Asio anyway.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvane {

// Waits for an error or hang-up on a socket's connection (a reset by the peer, say), on a
// duplicate of the socket's descriptor. Waiting on the socket itself would cost every read on
// it: Asio gives up speculative reads on a descriptor that has an error wait pending and
// re-arms epoll for each read instead (two more system calls and a trip through the reactor
// per read). The duplicate keeps the connection open: close() it together with the socket.
// Without a spare descriptor the watch falls back to the socket itself.
class ErrorWatch {
 public:
  explicit ErrorWatch(boost::asio::ip::tcp::socket& socket);
  ErrorWatch(const ErrorWatch&) = delete;
  ErrorWatch& operator=(const ErrorWatch&) = delete;

  // True when the connection reported an error or hang-up; false once the watch or the socket
  // is closed.
  boost::asio::awaitable<bool> wait();
  void close();

 private:
  boost::asio::ip::tcp::socket& socket_;
  boost::asio::ip::tcp::socket duplicate_;
  bool closed_ = false;
};

}  // namespace korvane
