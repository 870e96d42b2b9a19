#include "test_link.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <functional>
#include <optional>

#include "test_support.hpp"

namespace korvane::relay::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

const char* kindName(Message::Kind kind) {
  switch (kind) {
    case Message::Kind::Text: return "text";
    case Message::Kind::Binary: return "binary";
    case Message::Kind::End: return "end";
    case Message::Kind::Error: return "error";
    case Message::Kind::Timeout: return "timeout";
  }
  // Reached only for a value outside the five enumerators.
  return "?";
}

// Every byte outside letters, digits and "-._~" becomes %XX, so "a b&c" turns into "a%20b%26c",
// which is safe inside a query value.
std::string pct(std::string_view value) {
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

namespace {

// The context verifies the server against options.caFile, or the test CA when that is empty; Impl
// keeps it in ctx next to the stream it configures.
std::shared_ptr<ssl::context> clientContext(const ClientOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  ctx->load_verify_file(options.caFile.empty() ? korvane::test::certPath("ca.pem") : options.caFile);
  return ctx;
}

// Runs `io` until `done` holds or the deadline passes; true if `done` held.
bool runUntil(net::io_context& io, const bool& done, Clock::time_point deadline) {
  // A context that ran out of work stays stopped and would return from run_one_for at once, so it
  // is restarted before every wait.
  io.restart();
  while (!done) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // This handles at most one handler and waits no longer than the time left, so `done` is
    // checked again after each handler.
    io.run_one_for(deadline - now);
  }
  return true;
}

}  // namespace

// Exactly one of tls and plain is engaged, chosen in open; withWs and socket() dispatch on that.
// Once ended is set it stays set, and endReason keeps the cause of the first ending.
struct TestLink::Impl {
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;
  using PlainWs = websocket::stream<beast::tcp_stream, false>;

  net::io_context io;
  std::shared_ptr<ssl::context> ctx;
  std::optional<TlsWs> tls;
  std::optional<PlainWs> plain;
  beast::flat_buffer buffer;
  std::vector<std::string> control;
  bool ended = false;
  std::string endReason;

  template <class F>
  auto withWs(F&& f) {
    // The callable is generic so that one body serves both stream types; both calls must yield the
    // same type.
    if (tls) return f(*tls);
    return f(*plain);
  }
  tcp::socket& socket() {
    // This is the bare TCP socket under either stack, used for connect, cancel, close and
    // shutdown.
    return tls ? beast::get_lowest_layer(*tls).socket() : beast::get_lowest_layer(*plain).socket();
  }

  // Waits for `done`; on timeout cancels everything and waits for the handlers to finish.
  bool await(const bool& done, Clock::time_point deadline) {
    if (runUntil(io, done, deadline)) return true;
    error_code ec;
    // Cancel and close make the pending operation complete with an error. The loop below then
    // blocks until its handler has run, because that handler writes to the caller's locals.
    socket().cancel(ec);
    socket().close(ec);
    io.restart();
    while (!done) io.run_one();
    return false;
  }

  void installControlCallback() {
    withWs([&](auto& ws) {
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        control.push_back(kind == websocket::frame_type::ping   ? "ping"
                          : kind == websocket::frame_type::pong ? "pong"
                                                                : "close");
      });
    });
  }

  bool send(std::string_view bytes, bool text, std::chrono::milliseconds timeout) {
    // An ended link attempts no write.
    if (ended) return false;
    bool done = false;
    error_code result;
    withWs([&](auto& ws) {
      // The opcode is set per message, so text and binary sends can alternate on one link.
      ws.text(text);
      ws.async_write(net::buffer(bytes.data(), bytes.size()), [&](const error_code& ec, std::size_t) {
        result = ec;
        done = true;
      });
    });
    // On a timeout, await has already closed the socket.
    if (!await(done, Clock::now() + timeout)) return false;
    return !result;
  }

  Message read(std::chrono::milliseconds timeout) {
    // Every read after the first ending repeats End with the original reason.
    if (ended) return Message{Message::Kind::End, {}, endReason};
    bool done = false;
    error_code result;
    // The buffer is cleared so the payload holds only this message.
    buffer.clear();
    withWs([&](auto& ws) {
      ws.async_read(buffer, [&](const error_code& ec, std::size_t) {
        result = ec;
        done = true;
      });
    });
    if (!await(done, Clock::now() + timeout)) {
      ended = true;
      endReason = "timed out";
      return Message{Message::Kind::Timeout, {}, "timed out"};
    }
    if (result) {
      ended = true;
      endReason = result.message();
      // A close frame, EOF, TLS truncation or a reset counts as an ordinary end (End). Any other
      // error is reported as Error. Both outcomes latch ended.
      const bool normal = result == websocket::error::closed || result == net::error::eof ||
                          result == ssl::error::stream_truncated ||
                          result == net::error::connection_reset;
      return Message{normal ? Message::Kind::End : Message::Kind::Error, {}, endReason};
    }
    // got_text reflects the opcode of the message just read.
    const bool text = withWs([](auto& ws) { return ws.got_text(); });
    return Message{text ? Message::Kind::Text : Message::Kind::Binary,
                   beast::buffers_to_string(buffer.data()), {}};
  }
};

// The constructor is private, so links come only from open.
TestLink::TestLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestLink::~TestLink() {
  // Destruction closes the TCP connection without a close frame and lets the cancelled handlers
  // run.
  if (impl_) drop();
}

TestLink::Opened TestLink::open(std::uint16_t port, const std::string& target,
                                const ClientOptions& options, std::chrono::milliseconds timeout) {
  // One deadline covers connect, TLS handshake and upgrade. With a 10 s timeout and a connect that
  // takes 3 s, the last two steps share the remaining 7 s.
  const auto deadline = Clock::now() + timeout;
  auto impl = std::make_unique<Impl>();
  if (options.tls) {
    impl->ctx = clientContext(options);
    impl->tls.emplace(impl->io, *impl->ctx);
    // SNI is set on the native handle before the handshake, and the verify callback rejects a
    // certificate whose name does not match options.host.
    SSL_set_tlsext_host_name(impl->tls->next_layer().native_handle(), options.host.c_str());
    impl->tls->next_layer().set_verify_callback(ssl::host_name_verification(options.host));
  } else {
    impl->plain.emplace(impl->io);
  }
  Opened opened;
  bool done = false;
  error_code result;
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  impl->socket().async_connect(endpoint, [&](const error_code& ec) {
    result = ec;
    done = true;
  });
  // On a timeout, result still holds success, which selects the "timed out" text. The partly built
  // Impl is destroyed on return.
  if (!impl->await(done, deadline) || result) {
    opened.error = "connect: " + (result ? result.message() : std::string("timed out"));
    return opened;
  }
  if (impl->tls) {
    done = false;
    impl->tls->next_layer().async_handshake(ssl::stream_base::client, [&](const error_code& ec) {
      result = ec;
      done = true;
    });
    if (!impl->await(done, deadline) || result) {
      opened.error = "TLS handshake: " + (result ? result.message() : std::string("timed out"));
      return opened;
    }
  }
  websocket::response_type response;
  done = false;
  impl->withWs([&](auto& ws) {
    // Beast's own timers and keep-alive pings are switched off; the only deadlines are the ones
    // await applies.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    // 64u << 20 is 67108864 bytes (64 MiB), the largest message accepted until setReadLimit
    // changes it.
    ws.read_message_max(64u << 20);
    ws.async_handshake(response, options.host, target, [&](const error_code& ec) {
      result = ec;
      done = true;
    });
  });
  if (!impl->await(done, deadline)) {
    opened.error = "upgrade: timed out";
    return opened;
  }
  // The status is taken even on failure, so a refusal such as 403 reaches the caller.
  opened.status = response.result_int();
  if (result) {
    opened.error = "upgrade: " + result.message();
    // A failed upgrade never reports 101, so status 101 always comes with a usable link.
    if (opened.status == 101) opened.status = 0;
    return opened;
  }
  // Beast runs this callback from inside reads, so controlFrames only lists frames seen during
  // read, waitEnd or exchange.
  impl->installControlCallback();
  // A plain new is used because make_unique cannot reach the private constructor.
  opened.link.reset(new TestLink(std::move(impl)));
  return opened;
}

bool TestLink::sendText(std::string_view text, std::chrono::milliseconds timeout) {
  return impl_->send(text, true, timeout);
}

bool TestLink::sendBinary(std::string_view bytes, std::chrono::milliseconds timeout) {
  return impl_->send(bytes, false, timeout);
}

bool TestLink::sendClose(std::chrono::milliseconds timeout) {
  bool done = false;
  error_code result;
  impl_->withWs([&](auto& ws) {
    ws.async_close(websocket::close_code::normal, [&](const error_code& ec) {
      result = ec;
      done = true;
    });
  });
  // async_close waits for the answer; the caller only wants the frame out, so a timeout here
  // still counts as sent.
  impl_->await(done, Clock::now() + timeout);
  return !result;
}

Message TestLink::read(std::chrono::milliseconds timeout) { return impl_->read(timeout); }

bool TestLink::waitEnd(std::chrono::milliseconds timeout, std::vector<Message>* seen) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // duration_cast truncates. With 0.4 ms left this gives 0, so the loop returns false instead of
    // starting a zero-length read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    Message m = impl_->read(left);
    if (m.kind == Message::Kind::Timeout) return false;
    if (m.kind == Message::Kind::End || m.kind == Message::Kind::Error) return true;
    if (seen) seen->push_back(std::move(m));
  }
}

// The exchange is full duplex. At most one write and one read are outstanding at any time, and
// each completion starts the next step of its own chain. The loop below runs until neither chain
// has work in flight.
TestLink::Exchange TestLink::exchange(const std::string& out, std::size_t expect, std::size_t chunk,
                                      std::chrono::milliseconds timeout) {
  Exchange result;
  Impl& s = *impl_;
  if (s.ended) {
    result.problem = "link already ended";
    return result;
  }
  const auto deadline = Clock::now() + timeout;
  std::size_t offset = 0;
  bool writing = false, reading = false;
  // A failed write stops the writing only: what the relay still delivers is read to the end.
  bool writeFailed = false, readFailed = false;
  beast::flat_buffer in;

  std::function<void()> writeNext, readNext;
  writeNext = [&] {
    // Writing stops once all bytes are out or either direction has failed.
    if (writeFailed || readFailed || offset >= out.size()) return;
    // With 40000 bytes and a chunk of 16384, the messages are 16384, 16384 and 7232 bytes.
    const std::size_t n = std::min(chunk, out.size() - offset);
    writing = true;
    s.withWs([&](auto& ws) {
      ws.binary(true);
      // n is captured by value because the enclosing lambda's n is gone when the handler runs.
      // offset advances only after a confirmed write, so sentAll counts only bytes that went out.
      ws.async_write(net::buffer(out.data() + offset, n), [&, n](const error_code& ec, std::size_t) {
        writing = false;
        if (ec) {
          writeFailed = true;
          return;
        }
        offset += n;
        writeNext();
      });
    });
  };
  readNext = [&] {
    // Reading stops once `expect` bytes have arrived. With expect 0 no read is ever issued.
    if (readFailed || result.received.size() >= expect) return;
    reading = true;
    in.clear();
    s.withWs([&](auto& ws) {
      ws.async_read(in, [&](const error_code& ec, std::size_t) {
        reading = false;
        if (ec) {
          readFailed = true;
          // Only the first problem is kept.
          if (result.problem.empty()) result.problem = "read: " + ec.message();
          return;
        }
        if (!s.withWs([](auto& w) { return w.got_binary(); })) {
          readFailed = true;
          result.problem = "a text message arrived";
          return;
        }
        ++result.messages;
        // in is cleared before each read, so its size is exactly this message's size.
        result.largestMessage = std::max(result.largestMessage, in.size());
        result.received += beast::buffers_to_string(in.data());
        readNext();
      });
    });
  };
  writeNext();
  readNext();
  // The context may have been stopped by an earlier wait, so it is restarted before the loop.
  s.io.restart();
  while (writing || reading) {
    const auto now = Clock::now();
    if (now >= deadline) {
      if (result.problem.empty()) result.problem = "timed out";
      error_code ec;
      s.socket().cancel(ec);
      s.socket().close(ec);
      s.io.restart();
      while (writing || reading) s.io.run_one();
      s.ended = true;
      break;
    }
    s.io.run_one_for(deadline - now);
  }
  // Any failure latches ended, so a later read returns End at once.
  if (readFailed || writeFailed) s.ended = true;
  result.sentAll = offset >= out.size();
  return result;
}

void TestLink::drop() {
  error_code ec;
  // Closing the socket aborts any pending operations. poll then runs the ready handlers without
  // blocking.
  impl_->socket().close(ec);
  impl_->ended = true;
  impl_->endReason = "dropped";
  // Let cancelled handlers run so nothing refers to this link afterwards.
  impl_->io.restart();
  impl_->io.poll();
}

void TestLink::shutdownSend() {
  error_code ec;
  // This is a TCP half-close; errors are ignored.
  impl_->socket().shutdown(tcp::socket::shutdown_send, ec);
}

// Returns a copy, in the order the frames were seen.
std::vector<std::string> TestLink::controlFrames() const { return impl_->control; }

void TestLink::setReadLimit(std::size_t bytes) {
  // The limit applies to later reads.
  impl_->withWs([&](auto& ws) { ws.read_message_max(bytes); });
}

// The deadline is enforced by the tcp_stream's expiry, which fails a connect, read or write that
// is still running when it passes. runUntil waits one extra second so that the stream's own
// timeout error is normally what ends the wait.
HttpReply httpGet(std::uint16_t port, const std::string& target, const ClientOptions& options,
                  std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  HttpReply reply;
  net::io_context io;
  std::shared_ptr<ssl::context> ctx;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  std::optional<beast::tcp_stream> plain;
  if (options.tls) {
    ctx = clientContext(options);
    tls.emplace(io, *ctx);
    SSL_set_tlsext_host_name(tls->native_handle(), options.host.c_str());
    tls->set_verify_callback(ssl::host_name_verification(options.host));
  } else {
    plain.emplace(io);
  }
  // In both cases this is the tcp_stream that carries the expiry.
  beast::tcp_stream& lowest = tls ? beast::get_lowest_layer(*tls) : *plain;
  lowest.expires_at(deadline);
  bool done = false;
  error_code result;
  lowest.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                       [&](const error_code& ec) {
                         result = ec;
                         done = true;
                       });
  runUntil(io, done, deadline + 1s);
  if (result || !done) {
    reply.error = "connect: " + result.message();
    return reply;
  }
  if (tls) {
    done = false;
    tls->async_handshake(ssl::stream_base::client, [&](const error_code& ec) {
      result = ec;
      done = true;
    });
    runUntil(io, done, deadline + 1s);
    if (result || !done) {
      reply.error = "TLS handshake: " + result.message();
      return reply;
    }
  }
  // 11 selects HTTP/1.1, which requires the Host field set below.
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, options.host);
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  done = false;
  // The lambda is generic so it serves both stream types. The read is issued only after the write
  // succeeds, and each path sets done exactly once.
  const auto exchange = [&](auto& stream) {
    http::async_write(stream, request, [&](const error_code& ec, std::size_t) {
      if (ec) {
        result = ec;
        done = true;
        return;
      }
      http::async_read(stream, buffer, response, [&](const error_code& e, std::size_t) {
        result = e;
        done = true;
      });
    });
  };
  if (tls) exchange(*tls); else exchange(*plain);
  runUntil(io, done, deadline + 1s);
  if (result || !done) {
    reply.error = "request: " + result.message();
    return reply;
  }
  // Status and body are filled only after a complete response.
  reply.status = response.result_int();
  reply.body = response.body();
  return reply;
}

RawReply rawExchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  RawReply reply;
  net::io_context io;
  tcp::socket socket(io);
  error_code ec;
  // Connect and write are blocking; only the reading is asynchronous, so the deadline applies to
  // the reads alone. A failed connect returns connected false with no data.
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return reply;
  reply.connected = true;
  if (!bytes.empty()) net::write(socket, net::buffer(bytes), ec);
  char scratch[4096];
  bool done = false;
  std::function<void()> readMore = [&] {
    // Each read takes up to 4096 bytes and re-arms itself until an error arrives, so the reply
    // accumulates everything until the server closes.
    socket.async_read_some(net::buffer(scratch), [&](const error_code& e, std::size_t n) {
      reply.data.append(scratch, n);
      if (e) {
        // Only EOF or a reset count as the server closing; any other error leaves the flag false.
        reply.closedByServer = e == net::error::eof || e == net::error::connection_reset;
        done = true;
        return;
      }
      readMore();
    });
  };
  readMore();
  // On a timeout this side closes the socket and waits for the aborted handler. closedByServer is
  // then false because the client ended the connection.
  if (!runUntil(io, done, deadline)) {
    socket.close(ec);
    io.restart();
    while (!done) io.run_one();
    reply.closedByServer = false;
  }
  return reply;
}

}  // namespace korvane::relay::test
