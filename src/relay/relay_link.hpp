#pragma once
// One secure WebSocket link to the relay. Beast and OpenSSL stay inside relay_link.cpp; this
// header only needs Asio's awaitable.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "relay/link_options.hpp"

namespace korvane {

// What one receive yields.
struct LinkEvent {
  enum class Kind { Text, Binary, Ping, Pong, Close, End, Error };
  Kind kind = Kind::End;
  // Message payload (for Close: the close reason), valid until the next receive() on the same
  // link or until the link is destroyed; empty for End and Error.
  std::span<const char> payload;
  // For Error: the error text (see below); for Close: the close code in decimal followed by
  // " " and the reason when there is one (e.g. "1000 bye"), or "" when the frame had no code.
  std::string error;

  std::string_view text() const { return {payload.data(), payload.size()}; }
};

// A link runs on the executor of the coroutine that opened it (one single-threaded io_context)
// and never moves to another thread. One receive() and one send may be outstanding at the same
// time (the receiving and sending halves); not two of the same kind. Cancelling an outstanding
// receive or send (for instance through an awaitable operator ||) ends the link.
//
// URLs: "wss://host[:port]/path?query" (port 443 by default) or "ws://..." without TLS (80).
//
// Error texts have the forms users see in the log: "IO error: Connection refused (os error 111)",
// "HTTP error: 401 Unauthorized", "TLS error: Invalid DNS name", "URL error: ...",
// "Space limit exceeded: Message too long: N > 67108864", ... The access token never appears in
// them; where a text would carry the URL, the token's value reads "***".
class RelayLink {
 public:
  static constexpr std::size_t kMaxMessage = 64u << 20;
  static constexpr std::size_t kMaxFrame = 16u << 20;

  using OpenResult = std::variant<RelayLink, std::string>;

  // Resolves, connects, runs the TLS and WebSocket handshakes. No time limit of its own. The
  // trusted roots come from options.roots, called once per opening.
  static boost::asio::awaitable<OpenResult> open(std::string url, LinkOptions options = {});

  RelayLink(RelayLink&&) noexcept;
  // Closes the link this one held before taking over the other's.
  RelayLink& operator=(RelayLink&&) noexcept;
  // Closing or dropping the link closes the TCP connection at once, without a close frame.
  // Outstanding receive/send operations then complete (receive with End, sends with "Trying to
  // work with closed connection"); their coroutines may safely outlive this object.
  ~RelayLink();
  void close();

  // Each completes once the whole message is written out as one frame; returns the error text
  // on failure. The bytes must stay valid until the send completes. After the relay's close
  // has been received: "Connection closed normally"; after the link ended otherwise (close(),
  // an error): "Trying to work with closed connection".
  boost::asio::awaitable<std::optional<std::string>> sendText(std::string_view text);
  boost::asio::awaitable<std::optional<std::string>> sendBinary(boost::asio::const_buffer data);

  // The next message (text, binary, ping, pong, close), the end of the stream, or an error. Pings
  // are answered by the link itself and also handed over. Control frames reach the caller when
  // the read that met them completes: the pings, pongs and the close that arrived while a
  // message was being read come first, in arrival order, then that message (or the End or Error
  // that ended the read); at most 64 pings and pongs are kept per read, the rest are answered
  // but not handed over. A close from the relay is answered, handed over as Close, and followed
  // by End. After End or Error, only End follows.
  boost::asio::awaitable<LinkEvent> receive();

  // Completes once the link's connection reports an error (the relay reset it, say) or the link
  // is closed; true in the first case. Watches the connection while nobody reads from it, for
  // instance while the last message received waits for a slow local reader.
  boost::asio::awaitable<bool> waitForError();

  boost::asio::any_io_executor executor() const;

 private:
  struct Impl;
  explicit RelayLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
