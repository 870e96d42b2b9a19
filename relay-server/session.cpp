#include "session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <optional>
#include <vector>

#include "link_request.hpp"
#include "relay/joined_writes.hpp"
#include "listener.hpp"
#include "relay_server.hpp"
#include "server_core.hpp"

namespace korvane::relay {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// No permessage-deflate: the relay never accepts it, so the code for it is left out.
using PlainWs = websocket::stream<beast::tcp_stream, false>;
// Whole messages in one socket write (see JoinedWrites).
using TlsWs = websocket::stream<korvane::JoinedWrites<beast::ssl_stream<beast::tcp_stream>>, false>;
using Parser = http::request_parser<http::empty_body>;
using Response = http::response<http::string_body>;

// How long an ended link may take to close its side after ours is shut down.
constexpr auto kCloseGrace = std::chrono::seconds(5);
// A tunnel's read buffer keeps at most this much capacity between messages.
constexpr std::size_t kKeptCapacity = 64 * 1024;
constexpr std::size_t kDrainBytes = 4096;

// 128 random bits as 32 lower-case hex digits; empty if the generator fails.
std::string newConnId() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

// The normal ways for a peer to go away; not worth more than a debug line.
bool isNormalEnd(const error_code& ec) {
  return ec == net::error::eof || ec == net::error::operation_aborted ||
         ec == websocket::error::closed || ec == ssl::error::stream_truncated ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == beast::error::timeout || ec == http::error::end_of_stream;
}

bool isHttpParseError(const error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

std::string shortConn(const std::string& connId) { return connId.substr(0, 8); }

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& core, tcp::socket&& socket, std::shared_ptr<ssl::context> tlsContext)
      : core_(core),
        executor_(socket.get_executor()),
        tlsContext_(std::move(tlsContext)),
        timer_(executor_) {
    error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    remote_ = ec ? std::string("?") : endpointText(remote);
    if (tlsContext_) {
      tls_.emplace(std::move(socket), *tlsContext_);
      // Asio lets SSL_write return after each record and flushes after each call; a whole frame
      // (a full record and the frame header's small one) then leaves in one socket write
      // instead of two.
      SSL_clear_mode(tls_->next_layer().next_layer().native_handle(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    } else {
      plain_.emplace(std::move(socket));
    }
    ++core_.connections;
  }

  ~Session() {
    if (holdsLink_) core_.registry.releaseLink(token_);
    if (id_ != 0) core_.removeSession(id_);
    --core_.connections;
  }

  void start() {
    id_ = core_.addSession(weak_from_this());
    net::dispatch(executor_, [self = shared_from_this()] {
      if (self->core_.stopping) return self->closeNow();
      self->beginHandshake();
    });
  }

  // Any thread.
  void post(void (Session::*member)()) {
    net::post(executor_, [self = shared_from_this(), member] { ((*self).*member)(); });
  }

  // Like closeNow, with a reset: a peer that stopped reading learns at once that the link is
  // gone, and what still waits in the buffers is dropped. On the strand.
  void abortNow() {
    error_code ec;
    socket().set_option(net::socket_base::linger(true, 0), ec);
    closeNow();
  }

  // Closes the connection at once, without a close frame. On the strand.
  void closeNow() {
    if (phase_ == Phase::Closed) return;
    if (phase_ != Phase::Ending) leaveRole();
    phase_ = Phase::Closed;
    ++timerGen_;
    timer_.cancel();
    error_code ec;
    socket().close(ec);
  }

 private:
  enum class Phase { Handshake, Agent, Pending, Joining, Tunnel, Ending, Closed };

  template <class F>
  auto withWs(F&& f) {
    if (tls_) return f(*tls_);
    return f(*plain_);
  }
  beast::tcp_stream& lowest() {
    return tls_ ? beast::get_lowest_layer(*tls_) : beast::get_lowest_layer(*plain_);
  }
  tcp::socket& socket() { return lowest().socket(); }

  // What the log says about this link.
  std::string who() const {
    std::string text = "device \"" + printable(deviceId_) + "\"";
    if (port_ != 0) text += ", remote port " + std::to_string(port_);
    if (!connId_.empty()) text += ", conn " + shortConn(connId_);
    return text;
  }

  void fail(const error_code& ec, const char* step) {
    if (phase_ == Phase::Ending || phase_ == Phase::Closed) return;
    // Before the upgrade anything may knock (scanners, stray TLS clients): debug lines only.
    if (phase_ == Phase::Handshake || isNormalEnd(ec) ||
        ec == ssl::error::stream_errors::unspecified_system_error) {
      core_.log.debug(std::string("Connection from ") + remote_ + " ended at " + step + ": " +
                      ec.message());
    } else {
      core_.log.info(std::string("Connection from ") + remote_ + " failed at " + step + ": " +
                     printable(ec.message()));
    }
    closeNow();
  }

  // ---- handshake: TLS, the HTTP request, the upgrade -------------------------------------

  void beginHandshake() {
    lowest().expires_after(core_.options.handshakeTimeout);
    if (!tls_) return readRequest();
    tls_->next_layer().next_layer().async_handshake(
        ssl::stream_base::server, [self = shared_from_this()](const error_code& ec) {
          if (ec) return self->fail(ec, "TLS handshake");
          self->readRequest();
        });
  }

  void readRequest() {
    parser_ = std::make_unique<Parser>();
    parser_->header_limit(static_cast<std::uint32_t>(core_.options.maxHeaderBytes));
    withWs([&](auto& ws) {
      http::async_read(ws.next_layer(), buffer_, *parser_,
                       [self = shared_from_this()](const error_code& ec, std::size_t) {
                         self->onRequest(ec);
                       });
    });
  }

  void onRequest(const error_code& ec) {
    if (ec == http::error::header_limit) {
      return respond(http::status::request_header_fields_too_large, "request header too large");
    }
    if (ec && isHttpParseError(ec) && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      core_.log.debug("Malformed request from " + remote_ + ": " + ec.message());
      return respond(http::status::bad_request, "malformed request");
    }
    if (ec) return fail(ec, "request");

    auto& req = parser_->get();
    if (buffer_.size() != 0) {
      // A client may send frames only after the upgrade's answer; bytes that came with the
      // request cannot be handed to the WebSocket layer.
      return respond(http::status::bad_request, "unexpected data after the request");
    }
    const std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (!websocket::is_upgrade(req)) {
      if (req.method() == http::verb::get && path == "/healthz") {
        return respond(http::status::ok, healthJson(counts()), "application/json");
      }
      if (path == "/") return respond(http::status::upgrade_required, "WebSocket upgrade required");
      return respond(http::status::not_found, "not found");
    }
    route(req);
  }

  RelayCounts counts() const {
    const RegistryCounts r = core_.registry.counts();
    return RelayCounts{r.agents, core_.connections.load(), r.pending, core_.tunnels.load()};
  }

  void refuse(http::status status, const std::string& reason) {
    core_.log.info("Refused " + std::string(roleName(role_)) + " link from " + remote_ + ": " +
                   std::to_string(static_cast<unsigned>(status)) + " " + reason);
    respond(status, reason);
  }

  void route(http::request<http::empty_body>& req) {
    auto parsed = parseLinkTarget(req.target());
    if (auto* refusal = std::get_if<TargetRefusal>(&parsed)) {
      core_.log.info("Refused link from " + remote_ + ": " + std::to_string(refusal->status) +
                     " " + refusal->reason);
      if (core_.log.enabled(LogLevel::Debug)) {
        core_.log.debug("Refused target: " + printable(redactTarget(req.target()), 300));
      }
      return respond(static_cast<http::status>(refusal->status), refusal->reason);
    }
    LinkRequest& link = std::get<LinkRequest>(parsed);
    role_ = link.role;
    deviceId_ = link.deviceId;
    port_ = link.port;
    connId_ = link.connId;

    const auto match = core_.tokens()->match(link.token);
    OPENSSL_cleanse(link.token.data(), link.token.size());
    if (!match) return refuse(http::status::unauthorized, "unknown token");
    token_ = match->digest;
    tokenLabel_ = match->label;
    if (!core_.registry.acquireLink(token_)) {
      return refuse(http::status::too_many_requests, "too many links for this token");
    }
    holdsLink_ = true;

    if (role_ == LinkRole::AdbClient) {
      const auto device = core_.registry.deviceAt(port_, token_);
      if (!device) return refuse(http::status::not_found, "no such device");
      if (device->pending >= core_.options.maxPendingPerDevice) {
        return refuse(http::status::too_many_requests, "too many connections waiting for this device");
      }
      deviceId_ = device->deviceId;
      connId_ = newConnId();
      if (connId_.empty()) {
        core_.log.error("Could not draw a connection id from the random generator");
        return respond(http::status::internal_server_error, "internal error");
      }
    } else if (role_ == LinkRole::AdbAgent) {
      if (!core_.registry.hasPending(token_, deviceId_, connId_)) {
        return refuse(http::status::not_found, "no such connection");
      }
    }
    accept(req);
  }

  void accept(const http::request<http::empty_body>& req) {
    // From here the WebSocket layer keeps time: the rest of the handshake, then nothing, so
    // that idle links are never cut.
    lowest().expires_never();
    const std::size_t limit =
        role_ == LinkRole::Agent ? kAgentMessageLimit : core_.options.maxMessage;
    withWs([&](auto& ws) {
      ws.set_option(websocket::stream_base::timeout{
          core_.options.handshakeTimeout, websocket::stream_base::none(), false});
      ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::server, "korvane-relay");
      }));
      ws.read_message_max(limit);
      // One frame per message: a 16 KiB chunk goes out as header and payload in one write.
      ws.auto_fragment(false);
      ws.async_accept(req, [self = shared_from_this()](const error_code& ec) {
        self->onAccept(ec);
      });
    });
  }

  void onAccept(const error_code& ec) {
    // The request held the token; nothing of it is kept.
    parser_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    if (ec) return fail(ec, "WebSocket upgrade");
    switch (role_) {
      case LinkRole::Agent: return beginAgent();
      case LinkRole::AdbClient: return beginClient();
      case LinkRole::AdbAgent: return beginDeviceSide();
    }
  }

  void respond(http::status status, std::string body,
               std::string_view contentType = "text/plain; charset=utf-8") {
    auto res = std::make_unique<Response>(status, 11);
    res->set(http::field::server, "korvane-relay");
    res->set(http::field::content_type, contentType);
    res->set(http::field::cache_control, "no-store");
    if (status == http::status::upgrade_required) res->set(http::field::upgrade, "websocket");
    res->keep_alive(false);
    res->body() = std::move(body) + "\n";
    res->prepare_payload();
    response_ = std::move(res);
    parser_.reset();
    withWs([&](auto& ws) {
      http::async_write(ws.next_layer(), *response_,
                        [self = shared_from_this()](const error_code&, std::size_t) {
                          self->response_.reset();
                          self->endGracefully();
                        });
    });
  }

  // ---- agent links -----------------------------------------------------------------------

  void beginAgent() {
    phase_ = Phase::Agent;
    core_.log.debug("Agent link open from " + remote_ + ": " + who());
    armTimer(core_.options.handshakeTimeout, [](Session& s) {
      if (s.phase_ != Phase::Agent || s.registered_) return;
      s.core_.log.info("Agent link from " + s.remote_ + " sent no registration in time; closing it");
      s.endGracefully();
    });
    startRead();
  }

  void onAgentRead(const error_code& ec) {
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        core_.log.info("Agent link of " + who() + " sent an oversized message; closing it");
      }
      return fail(ec, "agent link");
    }
    if (withWs([](auto& ws) { return ws.got_text(); })) {
      handleAgentText(beast::buffers_to_string(buffer_.data()));
    }
    // Idle agent links hold no read buffer.
    buffer_.clear();
    buffer_.shrink_to_fit();
    if (phase_ == Phase::Agent) startRead();
  }

  void handleAgentText(const std::string& text) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string() || *type != "register") return;
    if (const auto id = message.find("deviceId");
        id != message.end() && (!id->is_string() || id->get_ref<const std::string&>() != deviceId_)) {
      core_.log.warn("Agent link of " + who() + " registered another device id; ignored");
      return;
    }
    const auto registration = core_.registry.registerAgent(token_, deviceId_, shared_from_this());
    if (!registration) {
      core_.log.warn("No free remote port for " + who() + "; closing its agent link");
      return endGracefully();
    }
    port_ = registration->port;
    if (!registered_) {
      registered_ = true;
      ++timerGen_;
      timer_.cancel();
      std::string model = "?";
      if (const auto m = message.find("model"); m != message.end() && m->is_string()) {
        model = printable(m->get_ref<const std::string&>());
      }
      core_.log.info("Agent online: " + who() + ", model \"" + model + "\", token " +
                     tokenLabel_ + ", from " + remote_ +
                     (registration->replaced ? " (replaces its previous link)" : ""));
    }
    if (registration->replaced) registration->replaced->post(&Session::endGracefully);
    queueText(nlohmann::json{{"type", "register-ack"}, {"remotePort", port_}}.dump());
  }

  void queueText(std::string text) {
    if (phase_ != Phase::Agent) return;
    outbox_.push_back(std::move(text));
    if (!writing_) writeNextText();
  }

  // One write in flight: the text moves out of the queue into `sending_`, which stays put until
  // the write completes however the queue changes.
  void writeNextText() {
    writing_ = true;
    sending_ = std::move(outbox_.front());
    outbox_.erase(outbox_.begin());
    withWs([&](auto& ws) {
      ws.text(true);
      ws.async_write(net::buffer(sending_),
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       self->writing_ = false;
                       if (self->phase_ != Phase::Agent) return;
                       if (ec) return self->fail(ec, "agent write");
                       if (!self->outbox_.empty()) return self->writeNextText();
                       self->sending_ = std::string();
                       self->outbox_.shrink_to_fit();
                     });
    });
  }

 public:
  // Asks this agent link for the device's side of a new tunnel. Any thread.
  void requestTunnel(std::string connId) {
    net::post(executor_, [self = shared_from_this(), connId = std::move(connId)]() mutable {
      self->queueText(nlohmann::json{{"type", "tunnel-open"}, {"connId", connId}}.dump());
    });
  }

 private:
  // ---- client links: wait for the device's side ------------------------------------------

  void beginClient() {
    const auto opened = core_.registry.openPending(port_, token_, connId_, shared_from_this());
    if (const auto* refusal = std::get_if<Registry<Session>::Refusal>(&opened)) {
      core_.log.info("Client link from " + remote_ + " for remote port " + std::to_string(port_) +
                     " could not wait: " +
                     (*refusal == Registry<Session>::Refusal::TooManyPending
                          ? "too many connections waiting"
                          : "the device went offline"));
      return endGracefully();
    }
    phase_ = Phase::Pending;
    const auto& device = std::get<Registry<Session>::Device>(opened);
    core_.log.debug("Client link from " + remote_ + " waits for " + who());
    armTimer(core_.options.pairTimeout, [](Session& s) {
      if (s.phase_ != Phase::Pending) return;
      // Exactly one of this and the device's side taking the wait wins.
      if (!s.core_.registry.dropPending(s.connId_, &s)) return;
      s.core_.log.warn("Tunnel not joined in time: " + s.who() + "; closing the client link");
      s.endGracefully();
    });
    // Nothing is read from the client until the device's side has joined: its bytes wait in
    // the socket.
    device.agent->requestTunnel(connId_);
  }

  // ---- device-side links: join the waiting client ----------------------------------------

  void beginDeviceSide() {
    auto client = core_.registry.takePending(token_, deviceId_, connId_);
    if (!client) {
      core_.log.info("Device side of " + who() + " came too late; closing it");
      return endGracefully();
    }
    phase_ = Phase::Joining;
    peer_ = client;
    net::post(client->executor_, [client, self = shared_from_this()]() mutable {
      client->joinWith(std::move(self));
    });
  }

  // On the client's strand.
  void joinWith(std::shared_ptr<Session> deviceSide) {
    if (phase_ != Phase::Pending) {
      // This link ended meanwhile; the device's side ends too.
      return deviceSide->post(&Session::peerEnded);
    }
    ++timerGen_;
    timer_.cancel();
    peer_ = deviceSide;
    phase_ = Phase::Tunnel;
    countedTunnel_ = true;
    ++core_.tunnels;
    joinedAt_ = std::chrono::steady_clock::now();
    core_.log.info("Tunnel open: " + who() + ", client " + remote_ + ", device side " +
                   deviceSide->remote_);
    startRead();
    deviceSide->post(&Session::onJoined);
  }

  // On the device side's strand.
  void onJoined() {
    if (phase_ != Phase::Joining) return;
    phase_ = Phase::Tunnel;
    startRead();
  }

  // ---- tunnels: each side reads a message, the other writes it, then the next read --------

  void startRead() {
    withWs([&](auto& ws) {
      ws.async_read(buffer_, [self = shared_from_this()](const error_code& ec, std::size_t) {
        if (self->phase_ == Phase::Agent) return self->onAgentRead(ec);
        if (self->phase_ == Phase::Tunnel) return self->onTunnelRead(ec);
        // Ending or closed: the read was cut short on purpose.
      });
    });
  }

  void onTunnelRead(const error_code& ec) {
    if (ec) {
      if (ec == websocket::error::message_too_big) {
        core_.log.info("Tunnel message above " + std::to_string(core_.options.maxMessage) +
                       " bytes: " + who() + "; ending the tunnel");
      }
      return fail(ec, "tunnel read");
    }
    if (!withWs([](auto& ws) { return ws.got_binary(); })) {
      core_.log.info("Text message on a tunnel link: " + who() + "; ending the tunnel");
      return closeNow();
    }
    if (!peer_) {
      // The peer is gone and its last chunk is still being written here: nobody takes this.
      buffer_.clear();
      return;
    }
    bytesIn_ += buffer_.size();
    // The chunk moves to the other side, which hands the buffer back once it is written.
    net::post(peer_->executor_, [peer = peer_, self = shared_from_this(),
                                 chunk = std::move(buffer_)]() mutable {
      peer->writeChunk(std::move(self), std::move(chunk));
    });
    buffer_ = beast::flat_buffer();
  }

  // On this side's strand: writes the peer's chunk to this side.
  void writeChunk(std::shared_ptr<Session> from, beast::flat_buffer chunk) {
    if (phase_ != Phase::Tunnel && phase_ != Phase::Joining) return;
    outgoing_ = std::move(chunk);
    writeFrom_ = std::move(from);
    withWs([&](auto& ws) {
      ws.binary(true);
      ws.async_write(outgoing_.data(),
                     [self = shared_from_this()](const error_code& ec, std::size_t n) {
                       self->onChunkWritten(ec, n);
                     });
    });
  }

  void onChunkWritten(const error_code& ec, std::size_t n) {
    auto from = std::move(writeFrom_);
    if (phase_ != Phase::Tunnel && phase_ != Phase::Joining) return;
    if (ec) return fail(ec, "tunnel write");
    bytesOut_ += n;
    if (finishing_) return endGracefully();  // that was the gone peer's last chunk
    net::post(from->executor_, [from, buffer = std::move(outgoing_)]() mutable {
      from->resumeRead(std::move(buffer));
    });
    outgoing_ = beast::flat_buffer();
  }

  // On this side's strand: the last chunk read here has been written to the peer.
  void resumeRead(beast::flat_buffer buffer) {
    if (phase_ != Phase::Tunnel) return;
    buffer_ = std::move(buffer);
    buffer_.clear();
    if (buffer_.capacity() > kKeptCapacity) buffer_.shrink_to_fit();
    startRead();
  }

  // ---- endings -----------------------------------------------------------------------------

  // Leaves the role: gives back what the registry holds for this link, and tells the peer.
  void leaveRole() {
    if (phase_ == Phase::Agent && registered_ && core_.registry.agentGone(token_, deviceId_, this)) {
      core_.log.info("Agent offline: " + who());
    }
    if (phase_ == Phase::Pending) core_.registry.dropPending(connId_, this);
    if (countedTunnel_) {
      countedTunnel_ = false;
      --core_.tunnels;
      const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - joinedAt_).count() / 1000.0;
      char lasted[32];
      std::snprintf(lasted, sizeof lasted, "%.1f", seconds);
      core_.log.info("Tunnel closed: " + who() + ", " + std::to_string(bytesIn_) +
                     " bytes to the device, " + std::to_string(bytesOut_) +
                     " bytes to the client, after " + lasted + " s");
    }
    if (peer_) {
      auto peer = std::move(peer_);
      peer->post(&Session::peerEnded);
    }
  }

  void peerEnded() {
    peer_.reset();
    // The peer's last chunk may still be on its way out to this side: it goes out whole first,
    // unless this side stops reading for longer than the grace period.
    if (writeFrom_ && (phase_ == Phase::Tunnel || phase_ == Phase::Joining)) {
      finishing_ = true;
      armTimer(kCloseGrace, [](Session& s) { s.abortNow(); });
      return;
    }
    endGracefully();
  }

 public:
  // Ends the link so that nothing written to it is lost: stop everything under way, send FIN
  // after what is already written, discard what still comes in, and close once the peer has
  // closed too (or after a grace period). No close frame: the peer sees its connection end.
  void endGracefully() {
    if (phase_ == Phase::Ending || phase_ == Phase::Closed) return;
    leaveRole();
    phase_ = Phase::Ending;
    error_code ec;
    socket().cancel(ec);
    socket().shutdown(tcp::socket::shutdown_send, ec);
    armTimer(kCloseGrace, [](Session& s) { s.abortNow(); });
    drain();
  }

 private:
  // Reads into a buffer of its own: a cancelled read may still be finishing with buffer_.
  void drain() {
    if (!drainBuffer_) drainBuffer_ = std::make_unique<char[]>(kDrainBytes);
    socket().async_read_some(net::buffer(drainBuffer_.get(), kDrainBytes),
                             [self = shared_from_this()](const error_code& ec, std::size_t) {
                               if (self->phase_ != Phase::Ending) return;
                               if (ec) return self->closeNow();
                               self->drain();
                             });
  }

  // Runs `fire` on the strand after `delay`, unless the timer is re-armed or cancelled first.
  void armTimer(std::chrono::steady_clock::duration delay, void (*fire)(Session&)) {
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this(), gen = ++timerGen_, fire](const error_code& ec) {
      if (ec || gen != self->timerGen_) return;
      fire(*self);
    });
  }

  ServerCore& core_;
  net::any_io_executor executor_;  // the connection's strand
  std::shared_ptr<ssl::context> tlsContext_;
  std::optional<TlsWs> tls_;
  std::optional<PlainWs> plain_;
  net::steady_timer timer_;
  std::uint64_t timerGen_ = 0;
  std::uint64_t id_ = 0;
  std::string remote_;

  std::unique_ptr<Parser> parser_;
  std::unique_ptr<Response> response_;
  beast::flat_buffer buffer_;    // what this side reads
  beast::flat_buffer outgoing_;  // the peer's chunk being written to this side
  std::shared_ptr<Session> writeFrom_;
  std::vector<std::string> outbox_;  // agent: texts waiting to be written
  std::string sending_;              // agent: the text being written
  std::unique_ptr<char[]> drainBuffer_;  // ending: what the peer still sends is read into it
  bool finishing_ = false;  // the peer is gone; its last chunk is still being written here

  Phase phase_ = Phase::Handshake;
  LinkRole role_ = LinkRole::Agent;
  TokenDigest token_{};
  std::string tokenLabel_;
  std::string deviceId_;
  std::string connId_;
  std::uint16_t port_ = 0;
  bool holdsLink_ = false;
  bool registered_ = false;
  bool writing_ = false;
  bool countedTunnel_ = false;
  std::shared_ptr<Session> peer_;
  std::uint64_t bytesIn_ = 0;
  std::uint64_t bytesOut_ = 0;
  std::chrono::steady_clock::time_point joinedAt_{};
};

void startSession(ServerCore& core, tcp::socket socket) {
  std::make_shared<Session>(core, std::move(socket), core.tls())->start();
}

void closeSession(const std::shared_ptr<Session>& session) {
  session->post(&Session::closeNow);
}

}  // namespace korvane::relay
