#pragma once
// Carries one ADB byte stream between a relay link and a TCP socket. Included only by the tunnel
// sources (it pulls in Asio).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "core/stop_signal.hpp"
#include "relay/relay_link.hpp"

namespace korvane {

// The local read size: one binary message per read, at most this many bytes.
inline constexpr std::size_t kTunnelChunk = 16384;

// Runs both directions until either ends (end of stream, an error, or any relay message that is
// not binary), then shuts the socket's sending side, closes it and closes the link (no close
// frame). Back-pressure is end to end: the next local read waits until the previous message is
// written out, and the next relay message until the previous payload is written in full.
// When `stop` fires, the tunnel ends the same way at once.
boost::asio::awaitable<void> pumpTunnel(RelayLink& link, boost::asio::ip::tcp::socket& socket,
                                        std::shared_ptr<StopSignal> stop = nullptr);

// Turns Nagle's algorithm off: every chunk goes out at once.
void setNoDelay(boost::asio::ip::tcp::socket& socket);

}  // namespace korvane
