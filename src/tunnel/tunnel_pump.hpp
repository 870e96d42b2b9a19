#pragma once
// Carries one ADB byte stream between a relay link and a TCP socket. Included only by the tunnel
// sources (it pulls in Asio).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>

#include "core/stop_signal.hpp"
#include "relay/error_watch.hpp"
#include "relay/relay_link.hpp"

namespace korvane {

// The local read size: one binary message per read, at most this many bytes.
inline constexpr std::size_t kTunnelChunk = 16384;

// Runs both directions until either ends (end of stream, an error, or any relay message that is
// not binary), then shuts the socket's sending side, closes it and closes the link (no close
// frame). Back-pressure is end to end: the next local read waits until the previous message is
// written out, and the next relay message until the previous payload is written in full. An
// error on either connection (a reset) ends the tunnel even while it waits on the other.
// When `stop` fires, the tunnel ends the same way at once.
boost::asio::awaitable<void> pumpTunnel(RelayLink& link, boost::asio::ip::tcp::socket& socket,
                                        std::shared_ptr<StopSignal> stop = nullptr);

// The relay-to-socket direction of a tunnel: writes each binary message's payload straight to
// the socket, and takes the next message only once it is written. Calls `end` when it stops:
// at the link's end, at any message that is not binary, or when a write fails.
boost::asio::awaitable<void> relayToSocket(RelayLink& link, boost::asio::ip::tcp::socket& socket,
                                           const std::function<void()>& end);

// Calls `end` when the watched socket reports an error (a reset by its peer, say) and completes;
// also completes, without calling `end`, once the watch is closed. Lets a tunnel whose other
// direction is held up by back-pressure notice that its local peer is gone.
boost::asio::awaitable<void> watchForErrors(ErrorWatch& watch, const std::function<void()>& end);

// The same for the link's connection: a relay that resets a link whose far side is gone ends
// the tunnel even while its messages wait for a local peer that does not read.
boost::asio::awaitable<void> watchLink(RelayLink& link, const std::function<void()>& end);

// Turns Nagle's algorithm off: every chunk goes out at once.
void setNoDelay(boost::asio::ip::tcp::socket& socket);

}  // namespace korvane
