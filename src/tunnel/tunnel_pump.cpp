/*
 * Carries bytes both ways between a relay link and a local TCP socket. pumpTunnel runs four
 * coroutines at once: socket to relay, relay to socket, and one error watcher for each side.
 * Whichever finishes first calls the shared close, which shuts both ends so the others finish too;
 * the && combination returns only when all four have. A stop signal hands the close to the
 * tunnel's executor.
 */
#include "tunnel/tunnel_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <functional>

namespace korvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Ends the whole tunnel: whichever direction gets here first makes the other one finish.
struct Ends {
  RelayLink& link;
  tcp::socket& socket;
  ErrorWatch& watch;
  bool closed = false;

  void close() {
    // The exchange lets only the first caller close; later calls from the other coroutines or the
    // stop post return at once.
    if (std::exchange(closed, true)) return;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    watch.close();
    link.close();
  }
};

asio::awaitable<void> localToRelay(Ends& ends) {
  std::array<char, kTunnelChunk> buffer{};
  for (;;) {
    auto [ec, n] = co_await ends.socket.async_read_some(asio::buffer(buffer), tuple);
    // An error or end of stream ends this direction.
    if (ec || n == 0) break;
    // A non-empty result from sendBinary means the send failed.
    if (co_await ends.link.sendBinary(asio::buffer(buffer.data(), n))) break;
  }
  ends.close();
}

}  // namespace

asio::awaitable<void> relayToSocket(RelayLink& link, tcp::socket& socket,
                                   const std::function<void()>& end) {
  for (;;) {
    const LinkEvent event = co_await link.receive();
    // Text, close or error events end this direction.
    if (event.kind != LinkEvent::Kind::Binary) break;
    // Empty payloads are skipped, since writing zero bytes would give n == 0 and end the tunnel.
    if (event.payload.empty()) continue;
    auto [ec, n] = co_await asio::async_write(
        socket, asio::buffer(event.payload.data(), event.payload.size()), tuple);
    if (ec || n == 0) break;
  }
  end();
}

asio::awaitable<void> watchForErrors(ErrorWatch& watch, const std::function<void()>& end) {
  const bool failed = co_await watch.wait();
  // A watch that ends without failure leaves the tunnel running.
  if (failed) end();
}

asio::awaitable<void> watchLink(RelayLink& link, const std::function<void()>& end) {
  const bool failed = co_await link.waitForError();
  if (failed) end();
}

void setNoDelay(tcp::socket& socket) {
  boost::system::error_code ignored;
  // A failure to set the option is ignored; the tunnel runs either way.
  socket.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<void> pumpTunnel(RelayLink& link, tcp::socket& socket,
                                 std::shared_ptr<StopSignal> stop) {
  using namespace asio::experimental::awaitable_operators;
  ErrorWatch watch(socket);
  Ends ends{link, socket, watch};
  auto alive = std::make_shared<bool>(true);
  StopSignal::Subscription subscription;
  if (stop) {
    auto executor = co_await asio::this_coro::executor;
    subscription = stop->subscribe([executor, alive, &ends] {
      // Runs on the stopping thread: hand over to the tunnel's own thread.
      asio::post(executor, [alive, &ends] {
        // alive is false once pumpTunnel has finished, so a late post does not touch the finished
        // frame's Ends.
        if (*alive) ends.close();
      });
    });
  }
  const std::function<void()> end = [&ends] { ends.close(); };
  co_await (localToRelay(ends) && relayToSocket(link, socket, end) &&
            watchForErrors(watch, end) && watchLink(link, end));
  *alive = false;
  ends.close();
}

}  // namespace korvane
