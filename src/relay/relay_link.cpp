// The relay link: TCP, TLS (OpenSSL through Asio) and a WebSocket client (Beast), run as C++20
// coroutines on the opener's executor.
#include "relay/relay_link.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <utility>
#include <vector>

#include "core/os_error.hpp"
#include "relay/error_watch.hpp"
#include "relay/joined_writes.hpp"
#include "relay/link_url.hpp"
#include "relay/server_name.hpp"

namespace korvane {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The link's TCP socket. It only changes how Beast ends a WebSocket connection (the teardown,
// found by argument-dependent lookup): after the relay's close frame the link waits for the
// relay to end the connection, as RFC 6455 asks; after a failure (a protocol error, which Beast
// answers with a close frame) it closes the socket at once instead of waiting for a peer that
// has already misbehaved, which could keep the reader waiting for ever.
class LinkSocket : public tcp::socket {
 public:
  explicit LinkSocket(tcp::socket&& socket) : tcp::socket(std::move(socket)) {}
  const bool* closeReceived = nullptr;  // the link's own flag

  bool graceful() const { return closeReceived && *closeReceived; }
};

template <class Handler>
void closeNow(LinkSocket& socket, Handler&& handler) {
  error_code ignored;
  socket.close(ignored);
  asio::post(socket.get_executor(), asio::append(std::forward<Handler>(handler), error_code{}));
}

template <class Handler>
void async_teardown(beast::role_type role, LinkSocket& socket, Handler&& handler) {
  if (socket.graceful())
    websocket::async_teardown(role, static_cast<tcp::socket&>(socket), std::forward<Handler>(handler));
  else
    closeNow(socket, std::forward<Handler>(handler));
}

// The TLS layer under the WebSocket: whole messages in one socket write.
using TlsLayer = JoinedWrites<ssl::stream<LinkSocket>>;

template <class Handler>
void async_teardown(beast::role_type role, TlsLayer& stream, Handler&& handler) {
  if (stream.next_layer().next_layer().graceful())
    beast::async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
  else
    closeNow(stream.next_layer().next_layer(), std::forward<Handler>(handler));
}

// No permessage-deflate: the link never offers it, so the code for it is left out.
using TlsWs = websocket::stream<TlsLayer, false>;
using PlainWs = websocket::stream<LinkSocket, false>;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Room for one whole tunnel message (16384 bytes) and its frame header in the masking buffer,
// so that such a message leaves in one write.
constexpr std::size_t kWriteBuffer = 64 * 1024;
// Most payload bytes one read step asks for; a message grows in steps of at most this much.
constexpr std::size_t kReadStep = 1024 * 1024;
// A receive buffer grown past this by one big message is given back afterwards.
constexpr std::size_t kKeptReadCapacity = 1024 * 1024;
// Pings and pongs kept for the caller while one message is being read; a relay that sends
// more gets them answered all the same, but the surplus is not handed over.
constexpr std::size_t kMaxQueuedControl = 64;

constexpr const char* kClosedNormally = "Connection closed normally";
constexpr const char* kAlreadyClosed = "Trying to work with closed connection";

// ---- Error texts, all in one place --------------------------------------------------------

bool isSystem(const error_code& ec) {
  return ec.category() == boost::system::system_category() ||
         ec.category() == boost::system::generic_category();
}

bool isStreamEnd(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == http::error::end_of_stream;
}

std::string ioText(const error_code& ec) {
  if (isSystem(ec)) return "IO error: " + osErrorText(ec.value());
  if (ec.category() == asio::error::get_ssl_category()) {
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
      return std::string("IO error: ") + reason;
  }
  return "IO error: " + ec.message();
}

std::string resolveText(const error_code& ec) {
  // Asio folds the resolver's EAI_* codes into its own; give back the resolver's wording.
  const char* text = nullptr;
  if (ec == asio::error::host_not_found) text = gai_strerror(EAI_NONAME);
  else if (ec == asio::error::host_not_found_try_again) text = gai_strerror(EAI_AGAIN);
  else if (ec == asio::error::no_recovery) text = gai_strerror(EAI_FAIL);
  else if (ec == asio::error::service_not_found) text = gai_strerror(EAI_SERVICE);
  std::string detail = text ? text : isSystem(ec) ? osErrorText(ec.value()) : ec.message();
  return "IO error: failed to lookup address information: " + detail;
}

std::string tlsHandshakeText(const error_code& ec, SSL* ssl) {
  if (isStreamEnd(ec)) return "IO error: tls handshake eof";
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    const long result = SSL_get_verify_result(ssl);
    return std::string("IO error: invalid peer certificate: ") +
           X509_verify_cert_error_string(result == X509_V_OK ? X509_V_ERR_UNSPECIFIED : result);
  }
  return ioText(ec);
}

std::string statusText(const websocket::response_type& res) {
  std::string text = std::to_string(res.result_int());
  const auto reason = http::obsolete_reason(res.result());
  if (reason != "<unknown-status>") {
    text += ' ';
    text += reason;
  } else if (!res.reason().empty()) {
    text += ' ';
    text += res.reason();
  }
  return text;
}

std::string wsHandshakeText(const error_code& ec, const websocket::response_type& res) {
  if (ec == websocket::error::upgrade_declined) return "HTTP error: " + statusText(res);
  if (ec == http::error::header_limit) return "Space limit exceeded: Too many headers";
  if (ec == http::error::body_limit) return "Space limit exceeded: Response body too long";
  if (isStreamEnd(ec)) return "WebSocket protocol error: Handshake not finished";
  if (ec == websocket::condition::handshake_failed) return "WebSocket protocol error: " + ec.message();
  if (ec.category() == http::make_error_code(http::error::bad_version).category())
    return "WebSocket protocol error: Bad HTTP response: " + ec.message();
  return ioText(ec);
}

std::string tooLongText(std::uint64_t size, std::size_t limit) {
  return "Space limit exceeded: Message too long: " + std::to_string(size) + " > " +
         std::to_string(limit);
}

std::string readText(const error_code& ec) {
  if (ec == websocket::error::bad_frame_payload) return "UTF-8 encoding error";
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
    return "Space limit exceeded: " + ec.message();
  if (isStreamEnd(ec)) return "WebSocket protocol error: Connection reset without closing handshake";
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return "WebSocket protocol error: " + ec.message();
  return ioText(ec);
}

std::string writeText(const error_code& ec) {
  if (ec == websocket::error::closed) return kClosedNormally;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return kAlreadyClosed;
  return ioText(ec);
}

// No text of ours carries the URL, but a lower layer's might: never let it show the token.
std::string redactTokenIn(std::string text, const std::string& url) {
  if (url.empty()) return text;
  const std::string shown = redactToken(url);
  for (auto pos = text.find(url); pos != std::string::npos; pos = text.find(url, pos + shown.size()))
    text.replace(pos, url.size(), shown);
  return text;
}

// ---- URL -------------------------------------------------------------------------------------

struct Target {
  bool tls = true;
  std::string host;        // for the resolver, TLS name checks and SNI; IPv6 without brackets
  std::uint16_t port = 0;
  std::string hostHeader;  // as the URL writes it, port included when the URL has one
  std::string path;        // path and query
};

std::variant<Target, std::string> parseTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "HTTP format error: Invalid URL (" + parsed.error().message() + ")";
  const boost::urls::url_view u = *parsed;

  Target t;
  if (!u.has_authority()) return "URL error: No host name in the URL";
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: t.host = u.host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: t.host = u.host_ipv6_address().to_string(); break;
    default: t.host = std::string(u.encoded_host()); break;
  }
  if (t.host.empty()) return "URL error: URL contains empty host name";

  if (u.scheme_id() == boost::urls::scheme::wss) t.tls = true;
  else if (u.scheme_id() == boost::urls::scheme::ws) t.tls = false;
  else return "URL error: URL scheme not supported";

  t.port = t.tls ? 443 : 80;
  t.hostHeader = std::string(u.encoded_host());
  const auto port = u.port();
  if (u.has_port() && !port.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
      return "HTTP format error: Invalid port number";
    t.port = static_cast<std::uint16_t>(value);
    t.hostHeader += ':';
    t.hostHeader += port;
  }
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    t.path += '?';
    t.path += u.encoded_query();
  }
  return t;
}

// ---- TLS ------------------------------------------------------------------------------------

// A fresh client context per link, trusting exactly `roots`. Returns null (and records why in
// roots.errors) when not one certificate could be used.
std::unique_ptr<ssl::context> makeTlsContext(RootCertificates& roots) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  ctx->set_verify_mode(ssl::verify_peer);

  X509_STORE* store = SSL_CTX_get_cert_store(native);
  std::size_t added = 0;
  for (const auto& der : roots.der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    if (!cert) {
      roots.errors.push_back("a root certificate does not parse");
      continue;
    }
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // leftovers (duplicates, bad roots) must not colour later TLS errors
  if (added == 0) return nullptr;
  return ctx;
}

std::string missingRootsText(const std::vector<std::string>& errors) {
  std::string text = "IO error: no native root CA certificates found (errors: [";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) text += ", ";
    text += errors[i];
  }
  return text + "])";
}

// Asio's host check, with the reason written into the verify result when the name is wrong
// so that the error text can say so.
struct HostCheck {
  ssl::host_name_verification check;
  bool address;
  bool operator()(bool preverified, ssl::verify_context& ctx) const {
    if (check(preverified, ctx)) return true;
    X509_STORE_CTX* store = ctx.native_handle();
    if (preverified && X509_STORE_CTX_get_error(store) == X509_V_OK)
      X509_STORE_CTX_set_error(store, address ? X509_V_ERR_IP_ADDRESS_MISMATCH
                                              : X509_V_ERR_HOSTNAME_MISMATCH);
    return false;
  }
};

}  // namespace

// ---- The link's shared state -------------------------------------------------------------------

// Lives as long as the RelayLink or any of its outstanding operations: every coroutine that
// suspends on the stream holds a shared_ptr to it.
struct LinkCore {
  explicit LinkCore(asio::any_io_executor ex) : executor(std::move(ex)) {}

  enum class Ended { No, CloseExchange, Failed, Dropped };

  struct Control {
    LinkEvent::Kind kind;
    std::string payload;
    std::string note;
  };

  struct ReadOutcome {
    LinkEvent::Kind kind;
    std::string error;
  };

  asio::any_io_executor executor;
  std::unique_ptr<ssl::context> tls;  // declared before the stream, which refers to it
  std::variant<std::monostate, PlainWs, TlsWs> ws;

  beast::flat_buffer message;      // the message being read or last handed out
  std::deque<Control> control;     // control frames met by the read under way
  std::string controlPayload;      // payload of the control event last handed out
  std::optional<ReadOutcome> held; // a read's outcome waiting behind control events
  std::optional<ErrorWatch> errorWatch;  // waitForError()'s, closed with the socket
  bool readerDone = false;         // End or Error reached (or dropped): only End follows
  bool closeReceived = false;
  Ended ended = Ended::No;

  template <class F>
  decltype(auto) withStream(F&& f) {
    if (auto* tlsWs = std::get_if<TlsWs>(&ws)) return f(*tlsWs);
    return f(std::get<PlainWs>(ws));
  }

  bool hasStream() const { return !std::holds_alternative<std::monostate>(ws); }

  void closeSocket() {
    if (errorWatch) errorWatch->close();
    if (!hasStream()) return;
    error_code ignored;
    withStream([&](auto& s) { beast::get_lowest_layer(s).close(ignored); });
  }

  void drop() {
    if (ended == Ended::No) ended = Ended::Dropped;
    readerDone = true;
    control.clear();
    held.reset();
    closeSocket();
  }

  void onControl(websocket::frame_type kind, std::string_view payload) {
    if (kind != websocket::frame_type::close) {
      if (control.size() >= kMaxQueuedControl) return;
      const auto k = kind == websocket::frame_type::ping ? LinkEvent::Kind::Ping : LinkEvent::Kind::Pong;
      control.push_back({k, std::string(payload), {}});
    } else {
      closeReceived = true;
      const auto reason = withStream([](auto& s) { return s.reason(); });
      std::string note;
      if (reason.code != websocket::close_code::none) {
        note = std::to_string(static_cast<unsigned>(reason.code));
        if (!reason.reason.empty()) note += " " + std::string(reason.reason.data(), reason.reason.size());
      }
      control.push_back({LinkEvent::Kind::Close, std::string(payload), std::move(note)});
    }
  }

  // ---- Opening ----

  asio::awaitable<std::optional<std::string>> connect(Target t, LinkOptions options) {
    tcp::resolver resolver(executor);
    auto [rec, results] = co_await resolver.async_resolve(
        t.host, std::to_string(t.port), tcp::resolver::numeric_service, kNoThrow);
    if (rec) co_return resolveText(rec);
    if (results.empty()) co_return "IO error: could not resolve to any address";

    // Every address in the resolver's order; the last failure is the one reported.
    tcp::socket socket(executor);
    error_code last;
    for (const auto& entry : results) {
      error_code ignored;
      socket.close(ignored);
      auto [cec] = co_await socket.async_connect(entry.endpoint(), kNoThrow);
      last = cec;
      if (!cec) break;
    }
    if (last) co_return ioText(last);

    if (options.noDelay) {
      error_code ignored;  // a socket that refuses the option still works, only slower
      socket.set_option(tcp::no_delay(true), ignored);
    }

    if (!t.tls) {
      auto& stream = ws.emplace<PlainWs>(LinkSocket(std::move(socket)));
      beast::get_lowest_layer(stream).closeReceived = &closeReceived;
      co_return co_await handshake(stream, t);
    }

    // Roots are loaded afresh for every link; without them not one TLS byte is sent.
    RootCertificates roots;
    try {
      if (options.roots) roots = options.roots();
    } catch (const std::exception& e) {
      roots.errors.push_back(e.what());
    }
    tls = makeTlsContext(roots);
    if (!tls) co_return missingRootsText(roots.errors);

    const auto kind = classifyServerName(t.host);
    if (kind == ServerNameKind::Invalid) co_return "TLS error: Invalid DNS name";
    std::string name = t.host;
    if (kind == ServerNameKind::Dns && name.back() == '.') name.pop_back();

    auto& stream = ws.emplace<TlsWs>(LinkSocket(std::move(socket)), *tls);
    beast::get_lowest_layer(stream).closeReceived = &closeReceived;
    auto& tlsStream = stream.next_layer().next_layer();
    SSL* native = tlsStream.native_handle();
    // Asio lets SSL_write return after each record and flushes after each call; a whole write
    // (one frame: up to a full record and the frame header's small one) then leaves in one
    // socket write instead of two. Longer writes still go out record by record.
    SSL_clear_mode(native, SSL_MODE_ENABLE_PARTIAL_WRITE);
    // SNI carries names only; an address is never sent as a server name.
    if (kind == ServerNameKind::Dns) SSL_set_tlsext_host_name(native, name.c_str());
    tlsStream.set_verify_callback(
        HostCheck{ssl::host_name_verification(name), kind != ServerNameKind::Dns});

    auto [hec] = co_await tlsStream.async_handshake(ssl::stream_base::client, kNoThrow);
    if (hec) {
      std::string text = tlsHandshakeText(hec, native);
      ERR_clear_error();
      co_return text;
    }
    // The roots serve the handshake only (renegotiation is off): the link gives their memory
    // back for as long as it lives.
    if (X509_STORE* empty = X509_STORE_new()) SSL_CTX_set_cert_store(tls->native_handle(), empty);
    co_return co_await handshake(stream, t);
  }

  template <class Ws>
  asio::awaitable<std::optional<std::string>> handshake(Ws& stream, const Target& t) {
    // Exactly these headers in this order; Beast's User-Agent goes.
    stream.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      const std::string host(req[http::field::host]);
      const std::string key(req[http::field::sec_websocket_key]);
      while (req.begin() != req.end()) req.erase(req.begin());
      req.insert(http::field::host, host);
      req.insert(http::field::connection, "Upgrade");
      req.insert(http::field::upgrade, "websocket");
      req.insert(http::field::sec_websocket_version, "13");
      req.insert(http::field::sec_websocket_key, key);
    }));
    stream.auto_fragment(false);
    stream.write_buffer_bytes(kWriteBuffer);
    // The size limits are enforced by receive(), which can name the sizes in its errors.
    stream.read_message_max(0);

    websocket::response_type res;
    auto [ec] = co_await stream.async_handshake(res, t.hostHeader, t.path, kNoThrow);
    if (ec) {
      std::string text = wsHandshakeText(ec, res);
      ERR_clear_error();
      co_return text;
    }
    stream.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      onControl(kind, std::string_view(payload.data(), payload.size()));
    });
    co_return std::nullopt;
  }

  // ---- Receiving ----

  LinkEvent present(ReadOutcome outcome) {
    LinkEvent ev;
    ev.kind = outcome.kind;
    if (outcome.kind == LinkEvent::Kind::Text || outcome.kind == LinkEvent::Kind::Binary) {
      const auto data = message.cdata();
      ev.payload = {static_cast<const char*>(data.data()), data.size()};
    } else {
      ev.error = std::move(outcome.error);
    }
    return ev;
  }

  std::optional<LinkEvent> takeWaiting() {
    if (!control.empty()) {
      Control c = std::move(control.front());
      control.pop_front();
      controlPayload = std::move(c.payload);
      LinkEvent ev;
      ev.kind = c.kind;
      ev.payload = {controlPayload.data(), controlPayload.size()};
      ev.error = std::move(c.note);
      return ev;
    }
    if (held) {
      auto outcome = std::move(*held);
      held.reset();
      return present(std::move(outcome));
    }
    return std::nullopt;
  }

  ReadOutcome endRead(const error_code& ec) {
    readerDone = true;
    if (ended == Ended::Dropped) return {LinkEvent::Kind::End, {}};
    if (closeReceived || ec == websocket::error::closed) {
      if (ended == Ended::No) ended = Ended::CloseExchange;
      return {LinkEvent::Kind::End, {}};
    }
    if (ended == Ended::No) ended = Ended::Failed;
    closeSocket();
    // Aborted: the link was ended by a failed send or a cancellation; the sender has the error.
    if (ec == asio::error::operation_aborted) return {LinkEvent::Kind::End, {}};
    return {LinkEvent::Kind::Error, readText(ec)};
  }

  ReadOutcome failTooLong(std::uint64_t size, std::size_t limit) {
    readerDone = true;
    if (ended == Ended::No) ended = Ended::Failed;
    closeSocket();
    message.clear();
    return {LinkEvent::Kind::Error, tooLongText(size, limit)};
  }

  // Bytes of the current frame still to come, from Beast's read size hint: exact for the final
  // frame of a message; for other frames 1 may stand for 0, which the frame check below then
  // counts as the start of a new frame (it can undercount a frame by one byte, never over).
  std::uint64_t frameRemaining() {
    return withStream([](auto& s) -> std::uint64_t {
      if (s.is_message_done()) return 0;
      const std::size_t hint = s.read_size_hint(1);
      return hint == 1 ? 0 : hint;
    });
  }

  asio::awaitable<ReadOutcome> readMessage() {
    if (message.capacity() > kKeptReadCapacity) {
      message.clear();
      message.shrink_to_fit();
    } else {
      message.clear();
    }
    std::uint64_t frameLeft = 0;
    for (;;) {
      auto [ec, n] = co_await withStream(
          [&](auto& s) { return s.async_read_some(message, kReadStep, kNoThrow); });
      if (ec) co_return endRead(ec);
      if (ended == Ended::Dropped) co_return endRead(asio::error::operation_aborted);

      const std::uint64_t remaining = frameRemaining();
      if (frameLeft == 0 && n + remaining > RelayLink::kMaxFrame)
        co_return failTooLong(n + remaining, RelayLink::kMaxFrame);
      const std::uint64_t declared = message.size() + remaining;
      if (declared > RelayLink::kMaxMessage) co_return failTooLong(declared, RelayLink::kMaxMessage);
      frameLeft = remaining;

      if (withStream([](auto& s) { return s.is_message_done(); })) break;
      if (remaining > 0 && message.capacity() < declared) message.reserve(declared);
    }
    const bool text = withStream([](auto& s) { return s.got_text(); });
    co_return ReadOutcome{text ? LinkEvent::Kind::Text : LinkEvent::Kind::Binary, {}};
  }

  asio::awaitable<LinkEvent> receive() {
    if (auto waiting = takeWaiting()) co_return std::move(*waiting);
    if (readerDone || !hasStream()) co_return LinkEvent{};
    ReadOutcome outcome = co_await readMessage();
    if (!control.empty()) {
      held = std::move(outcome);
      co_return *takeWaiting();
    }
    co_return present(std::move(outcome));
  }

  // ---- Sending ----

  asio::awaitable<std::optional<std::string>> send(asio::const_buffer data, bool text) {
    if (ended == Ended::CloseExchange) co_return kClosedNormally;
    if (ended != Ended::No || !hasStream()) co_return kAlreadyClosed;
    auto [ec, n] = co_await withStream([&](auto& s) {
      s.text(text);
      return s.async_write(data, kNoThrow);
    });
    if (!ec) co_return std::nullopt;
    if (ended == Ended::Dropped) co_return kAlreadyClosed;
    std::string error = writeText(ec);
    ERR_clear_error();
    if (ec != websocket::error::closed && ended == Ended::No) {
      ended = Ended::Failed;
      closeSocket();
    }
    co_return error;
  }
};

struct RelayLink::Impl {
  std::shared_ptr<LinkCore> core;
};

namespace {

// The public operations hand their work to these, which own a reference to the core in their
// coroutine frames: the RelayLink object itself may be gone by the time they resume.
// Exceptions (running out of memory) end the link like any other failure.
asio::awaitable<LinkEvent> receiveOn(std::shared_ptr<LinkCore> core) {
  if (!core) co_return LinkEvent{};
  std::string failure;
  try {
    co_return co_await core->receive();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  core->drop();
  LinkEvent ev;
  ev.kind = LinkEvent::Kind::Error;
  ev.error = "IO error: " + failure;
  co_return ev;
}

asio::awaitable<std::optional<std::string>> sendOn(std::shared_ptr<LinkCore> core,
                                                   asio::const_buffer data, bool text) {
  if (!core) co_return kAlreadyClosed;
  std::string failure;
  try {
    co_return co_await core->send(data, text);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  core->drop();
  co_return "IO error: " + failure;
}

}  // namespace

asio::awaitable<RelayLink::OpenResult> RelayLink::open(std::string url, LinkOptions options) {
  // Links live on threads that may still be at work when the process exits; OpenSSL must not
  // tear itself down at exit under them. (Takes effect if it comes first; a no-op after that.)
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
  auto parsed = parseTarget(url);
  if (auto* error = std::get_if<std::string>(&parsed)) co_return redactTokenIn(*error, url);
  auto core = std::make_shared<LinkCore>(co_await asio::this_coro::executor);
  std::optional<std::string> error;
  try {
    error = co_await core->connect(std::move(std::get<Target>(parsed)), std::move(options));
  } catch (const std::exception& e) {
    error = std::string("IO error: ") + e.what();
  }
  if (error) {
    core->drop();
    co_return redactTokenIn(*error, url);
  }
  co_return RelayLink(std::make_unique<Impl>(Impl{std::move(core)}));
}

RelayLink::RelayLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayLink::RelayLink(RelayLink&&) noexcept = default;

RelayLink& RelayLink::operator=(RelayLink&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

RelayLink::~RelayLink() { close(); }

void RelayLink::close() {
  if (impl_) impl_->core->drop();
}

asio::awaitable<std::optional<std::string>> RelayLink::sendText(std::string_view text) {
  return sendOn(impl_ ? impl_->core : nullptr, asio::buffer(text.data(), text.size()), true);
}

asio::awaitable<std::optional<std::string>> RelayLink::sendBinary(asio::const_buffer data) {
  return sendOn(impl_ ? impl_->core : nullptr, data, false);
}

asio::awaitable<LinkEvent> RelayLink::receive() { return receiveOn(impl_ ? impl_->core : nullptr); }

namespace {

asio::awaitable<bool> waitForErrorOn(std::shared_ptr<LinkCore> core) {
  if (!core || !core->hasStream()) co_return false;
  auto& socket = core->withStream(
      [](auto& s) -> tcp::socket& { return static_cast<tcp::socket&>(beast::get_lowest_layer(s)); });
  if (!socket.is_open() || core->errorWatch) co_return false;
  core->errorWatch.emplace(socket);
  const bool failed = co_await core->errorWatch->wait();
  co_return failed;
}

}  // namespace

asio::awaitable<bool> RelayLink::waitForError() {
  return waitForErrorOn(impl_ ? impl_->core : nullptr);
}

asio::any_io_executor RelayLink::executor() const {
  return impl_ ? impl_->core->executor : asio::any_io_executor{};
}

}  // namespace korvane
