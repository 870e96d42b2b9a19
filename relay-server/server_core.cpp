/*
 * Builds TLS contexts and token sets from files and implements the state that ServerCore shares.
 * One mutex guards the current TLS context, the token set and the map of session ids to weak
 * pointers. The getters return shared_ptr copies, so a connection keeps the context or token set
 * it took even after a reload swaps in a new one.
 */
#include "server_core.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace korvane::relay {
namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> makeTlsContext(const std::string& certFile,
                                             const std::string& keyFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  // Refuses anything older than TLS 1.2.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                   SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle links keep no TLS record buffers.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  // Korvane clients never resume a session (every link is a fresh handshake), so neither a
  // session cache nor tickets would serve anyone; they would only cost memory per link.
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  // A count of zero stops the session tickets a TLS 1.3 server sends after the handshake;
  // SSL_OP_NO_TICKET alone does not prevent them.
  SSL_CTX_set_num_tickets(native, 0);

  boost::system::error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) throw std::runtime_error("cannot load certificate chain " + certFile + ": " + ec.message());
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) throw std::runtime_error("cannot load private key " + keyFile + ": " + ec.message());
  if (SSL_CTX_check_private_key(native) != 1) {
    // Empties this thread's OpenSSL error queue so the mismatch is not reported again by a later
    // OpenSSL call on the same thread.
    ERR_clear_error();
    throw std::runtime_error("private key " + keyFile + " does not match certificate " + certFile);
  }
  return ctx;
}

std::shared_ptr<const TokenSet> loadTokens(const ServerOptions& options) {
  // With anyToken the tokens file is not read at all.
  if (options.anyToken) return std::make_shared<const TokenSet>(TokenSet::any());
  std::string error;
  auto set = TokenSet::load(options.tokensFile, error);
  // TokenSet::load signals failure with an empty optional and puts the reason into `error`.
  if (!set) throw std::runtime_error(error);
  return std::make_shared<const TokenSet>(std::move(*set));
}

// Members start in declaration order, so `log` and `registry` read the member `options`, not the
// moved-from `opts`.
ServerCore::ServerCore(ServerOptions opts, Logger::Sink sink)
    : options(std::move(opts)),
      log(options.logLevel, std::move(sink)),
      registry(RegistryLimits{options.portLow, options.portHigh, options.maxPendingPerDevice,
                              options.maxLinksPerToken}) {}

std::shared_ptr<ssl::context> ServerCore::tls() const {
  std::lock_guard lock(mutex_);
  return tls_;
}

void ServerCore::setTls(std::shared_ptr<ssl::context> tls) {
  std::lock_guard lock(mutex_);
  tls_ = std::move(tls);
}

std::shared_ptr<const TokenSet> ServerCore::tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

void ServerCore::setTokens(std::shared_ptr<const TokenSet> tokens) {
  std::lock_guard lock(mutex_);
  tokens_ = std::move(tokens);
}

std::uint64_t ServerCore::addSession(std::weak_ptr<Session> session) {
  std::lock_guard lock(mutex_);
  // Ids count up from 1; Session treats 0 as never added.
  const std::uint64_t id = nextSession_++;
  sessions_.emplace(id, std::move(session));
  return id;
}

void ServerCore::removeSession(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(id);
}

std::vector<std::shared_ptr<Session>> ServerCore::liveSessions() const {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(mutex_);
  live.reserve(sessions_.size());
  for (const auto& [id, weak] : sessions_) {
    // A weak pointer that no longer locks belongs to a session being destroyed, which is skipped.
    // The shared_ptrs returned keep the others alive after the mutex is released.
    if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  return live;
}

}  // namespace korvane::relay
