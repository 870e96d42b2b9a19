/*
 * The watch waits for error readiness on a close-on-exec duplicate of the socket's descriptor and
 * falls back to the socket when duplication or assignment fails; close marks the watch closed and
 * closes only the duplicate.
 */
#include "relay/error_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace korvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ErrorWatch::ErrorWatch(tcp::socket& socket) : socket_(socket), duplicate_(socket.get_executor()) {
  if (!socket.is_open()) return;
  const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  boost::system::error_code ec;
  const auto local = socket.local_endpoint(ec);
  // The duplicate takes the socket's protocol, or IPv4 when local_endpoint fails; if assign fails,
  // the raw duplicate is closed here.
  duplicate_.assign(ec ? tcp::v4() : local.protocol(), fd, ec);
  if (ec) ::close(fd);
}

asio::awaitable<bool> ErrorWatch::wait() {
  tcp::socket& target = duplicate_.is_open() ? duplicate_ : socket_;
  if (closed_ || !target.is_open()) co_return false;
  auto [ec] = co_await target.async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable));
  // A finished wait counts only if neither the watch nor the socket was closed meanwhile.
  co_return !ec && !closed_ && target.is_open() && socket_.is_open();
}

void ErrorWatch::close() {
  closed_ = true;
  boost::system::error_code ignored;
  duplicate_.close(ignored);
}

}  // namespace korvane
