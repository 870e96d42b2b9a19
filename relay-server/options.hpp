#pragma once
// The relay's settings and its command line. Light header; pure functions.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

namespace korvane::relay {

struct ServerOptions {
  // Address to listen on: an IPv4 or IPv6 literal; port 0 picks a free port.
  std::string listenHost = "0.0.0.0";
  std::uint16_t listenPort = 443;

  // TLS certificate chain and private key (PEM). Unused with `plain`.
  std::string certFile;
  std::string keyFile;
  // Plain WebSocket, for running behind a proxy that terminates TLS.
  bool plain = false;

  // Admitted tokens (see TokenSet); or, with `anyToken`, every non-empty token.
  std::string tokensFile;
  bool anyToken = false;

  // Remote ports handed to devices, both ends included.
  std::uint16_t portLow = 20000;
  std::uint16_t portHigh = 29999;

  // Threads running the network loop; 0: one per core.
  unsigned threads = 0;

  // How long a client link waits for its device's side to join.
  std::chrono::milliseconds pairTimeout{15000};
  // TLS handshake plus the upgrade request, and (for agent links) the registration message.
  std::chrono::milliseconds handshakeTimeout{10000};
  // TCP keep-alive probes on idle connections, to notice peers that vanished; 0 turns them off.
  // Nothing at the WebSocket level: idle tunnels are never cut.
  std::chrono::seconds tcpKeepalive{60};

  // Largest message on a tunnel link.
  std::size_t maxMessage = std::size_t{1} << 20;
  std::size_t maxPendingPerDevice = 64;
  std::size_t maxLinksPerToken = 1024;
  // Open connections in all, of every kind; more are closed at once when accepted.
  std::size_t maxConnections = 10000;
  // Request line and headers of the upgrade request.
  std::size_t maxHeaderBytes = 8192;

  LogLevel logLevel = LogLevel::Info;
  // When set, the bound port is written there (decimal, one line) once listening.
  std::string portFile;
};

// Largest message on an agent link (registration and the like; they are a few dozen bytes).
inline constexpr std::size_t kAgentMessageLimit = 64 * 1024;

struct CommandLine {
  ServerOptions options;
  bool help = false;
  bool version = false;
  // Non-empty when the command line is unusable; says why, naming the option.
  std::string error;
};

// Parses the arguments after the program name. "--name value" and "--name=value" both work.
CommandLine parseCommandLine(const std::vector<std::string_view>& args);

// The --help text: usage and every option with its default.
std::string helpText();

}  // namespace korvane::relay
