#pragma once
// korvane-relay as a library: the whole server, runnable in-process on an ephemeral port.
// Light header; Asio, Beast and OpenSSL stay behind the pimpl.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "log.hpp"
#include "options.hpp"

namespace korvane::relay {

struct RelayCounts {
  std::size_t agents = 0;       // devices whose agent link is registered
  std::size_t connections = 0;  // open connections of every kind
  std::size_t pending = 0;      // client links waiting for their device's side
  std::size_t tunnels = 0;      // joined client/device pairs
};

// The /healthz body: {"agents":N,"connections":N,"pending":N,"tunnels":N}.
std::string healthJson(const RelayCounts& counts);

class RelayServer {
 public:
  // Reads the TLS files and the tokens file and binds the listening socket. Throws
  // std::runtime_error with a message that names what is wrong. `logSink` receives the log
  // lines; by default they go to standard error.
  explicit RelayServer(ServerOptions options, Logger::Sink logSink = {});
  // Stops (see stop()).
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Starts accepting on the configured number of network threads; returns at once.
  void start();

  // The bound port (the real one when the options asked for port 0), and "ADDR:PORT".
  std::uint16_t port() const;
  std::string listenAddress() const;

  // Stops accepting, closes every link and joins the network threads (waiting at most a few
  // seconds for links to wind down). Idempotent. Not from a network thread.
  void stop();

  // Re-reads the tokens file and the certificate files; new links use them, open links stay.
  // Returns an error text, with nothing changed, when a file is unusable; empty on success.
  std::string reload();

  RelayCounts counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::relay
