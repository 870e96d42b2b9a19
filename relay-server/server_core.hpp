#pragma once
// What every part of the running server shares: settings, log, registry, TLS context, tokens,
// the io_context and the set of open sessions. Internal to the relay; includes Asio's I/O and
// SSL context headers (not Beast).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "log.hpp"
#include "options.hpp"
#include "registry.hpp"
#include "tokens.hpp"

namespace korvane::relay {

class Session;

// A server-side TLS context from a PEM certificate chain and key: TLS 1.2 and 1.3, no
// compression, no renegotiation, buffers released while idle. Throws std::runtime_error.
std::shared_ptr<boost::asio::ssl::context> makeTlsContext(const std::string& certFile,
                                                          const std::string& keyFile);

// The token set the options name: the file's, or every token with --any-token. Throws
// std::runtime_error.
std::shared_ptr<const TokenSet> loadTokens(const ServerOptions& options);

class ServerCore {
 public:
  ServerCore(ServerOptions options, Logger::Sink sink);

  const ServerOptions options;
  Logger log;
  Registry<Session> registry;
  std::atomic<std::size_t> tunnels{0};
  std::atomic<std::size_t> connections{0};
  std::atomic<bool> stopping{false};

  // Null in plain mode. Each new connection takes the current one.
  std::shared_ptr<boost::asio::ssl::context> tls() const;
  void setTls(std::shared_ptr<boost::asio::ssl::context> tls);
  std::shared_ptr<const TokenSet> tokens() const;
  void setTokens(std::shared_ptr<const TokenSet> tokens);

  // The open sessions, for shutdown.
  std::uint64_t addSession(std::weak_ptr<Session> session);
  void removeSession(std::uint64_t id);
  std::vector<std::shared_ptr<Session>> liveSessions() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<const TokenSet> tokens_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions_;
  std::uint64_t nextSession_ = 1;

 public:
  // Last member: destroyed first, together with any handlers (and sessions) it still holds,
  // while the members above are still alive.
  boost::asio::io_context ioc;
};

}  // namespace korvane::relay
