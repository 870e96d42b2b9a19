/*
 * Parses the relay's command line into ServerOptions through one table, kOptions, whose entries
 * give each option's name, value placeholder, help text and apply function. parseCommandLine finds
 * the entry for each argument and takes its value either inline after "=" or from the next
 * argument. The entry's apply function then validates and stores it, and the first non-empty error
 * string stops parsing. After all arguments, it fills the plain-mode listen defaults and checks
 * that the TLS files and token settings agree. helpText walks the same table, so the help lists
 * exactly the options the parser accepts.
 */
#include "options.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <limits>

namespace korvane::relay {
namespace {

using Apply = std::string (*)(CommandLine&, std::string_view);

struct OptionSpec {
  std::string_view name;
  // An empty metavar marks a flag: an inline value is refused and no next argument is consumed.
  std::string_view metavar;  // empty for a flag
  std::string_view help;
  // Returns an empty string on success, otherwise the message shown to the user.
  Apply apply;
};

bool parseUnsigned(std::string_view text, std::uint64_t& value) {
  // Requires a leading digit, so "", "-1", "+1" and " 1" fail; leading zeros pass, so "007" gives
  // 7.
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Values beyond 64 bits set ec; trailing bytes fail the end check.
  return ec == std::errc() && end == text.data() + text.size();
}

// "15", "0.5", "2.125": seconds with up to three decimals.
bool parseSeconds(std::string_view text, std::chrono::milliseconds& value) {
  // With no dot, substr(0, npos) is the whole text.
  const std::size_t dot = text.find('.');
  std::uint64_t whole = 0, millis = 0;
  if (!parseUnsigned(text.substr(0, dot), whole) || whole > 86400) return false;
  if (dot != std::string_view::npos) {
    std::string_view frac = text.substr(dot + 1);
    // The fraction must be one to three digits, so "1." and "0.1234" fail.
    if (frac.empty() || frac.size() > 3 || !parseUnsigned(frac, millis)) return false;
    // Scales the fraction to milliseconds: "0.5" reads 5 and becomes 500, while "2.125" keeps 125,
    // giving 2125 ms.
    for (std::size_t i = frac.size(); i < 3; ++i) millis *= 10;
  }
  value = std::chrono::milliseconds(whole * 1000 + millis);
  return true;
}

// Bytes, with an optional K or M suffix (1024 and 1048576).
bool parseBytes(std::string_view text, std::uint64_t& value) {
  std::uint64_t scale = 1;
  if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) scale = 1024;
  if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) scale = 1024 * 1024;
  // A bare "K" leaves an empty string, which parseUnsigned then rejects.
  if (scale != 1) text.remove_suffix(1);
  // Capping the unscaled number at 2^40 keeps value × 1048576 at most 2^60, inside 64 bits.
  if (!parseUnsigned(text, value) || value > (std::uint64_t{1} << 40)) return false;
  value *= scale;
  return true;
}

std::string countOption(std::string_view name, std::string_view text, std::uint64_t low,
                        std::uint64_t high, std::size_t& out) {
  std::uint64_t value = 0;
  // Bounds are inclusive; out is left untouched when the value is refused.
  if (!parseUnsigned(text, value) || value < low || value > high) {
    return std::string(name) + " needs a whole number from " + std::to_string(low) + " to " +
           std::to_string(high);
  }
  out = static_cast<std::size_t>(value);
  return {};
}

std::string timeoutOption(std::string_view name, std::string_view text,
                          std::chrono::milliseconds& out) {
  std::chrono::milliseconds value{};
  // Zero is refused, so "0" and "0.000" fail, while "0.001" gives 1 ms.
  if (!parseSeconds(text, value) || value.count() == 0) {
    return std::string(name) + " needs seconds above 0 (e.g. 15 or 0.5), at most 86400";
  }
  out = value;
  return {};
}

std::string applyListen(CommandLine& c, std::string_view v) {
  // Splits at the last colon, so "[::1]:443" keeps the IPv6 address whole; ":443" leaves no host
  // and is refused.
  const std::size_t colon = v.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return "--listen needs ADDR:PORT";
  std::string host(v.substr(0, colon));
  // "[]" alone is not taken as brackets; it falls to the IPv4 check and fails there. An
  // unbracketed "::1:443" fails the same way.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    // The host is stored without brackets, the form make_address expects.
    host = host.substr(1, host.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return "--listen: bad IPv6 address";
  } else {
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) {
      return "--listen: ADDR must be an IPv4 address or an IPv6 address in brackets";
    }
  }
  std::uint64_t port = 0;
  // Port 0 is allowed; the listener then binds a free port.
  if (!parseUnsigned(v.substr(colon + 1), port) || port > 65535) {
    return "--listen: PORT must be 0 to 65535";
  }
  c.options.listenHost = host;
  c.options.listenPort = static_cast<std::uint16_t>(port);
  return {};
}

std::string applyPortRange(CommandLine& c, std::string_view v) {
  // Splits at the first dash. "-5" leaves an empty low part, and "1-2-3" fails because "2-3" has
  // trailing bytes.
  const std::size_t dash = v.find('-');
  std::uint64_t low = 0, high = 0;
  if (dash == std::string_view::npos || !parseUnsigned(v.substr(0, dash), low) ||
      !parseUnsigned(v.substr(dash + 1), high) || low < 1 || high > 65535 || low > high) {
    return "--port-range needs LO-HI with 1 <= LO <= HI <= 65535";
  }
  c.options.portLow = static_cast<std::uint16_t>(low);
  c.options.portHigh = static_cast<std::uint16_t>(high);
  return {};
}

std::string applyMaxMessage(CommandLine& c, std::string_view v) {
  std::uint64_t value = 0;
  // The bounds apply after scaling: 16K is 16384 bytes and 64M is 67108864.
  if (!parseBytes(v, value) || value < 16 * 1024 || value > 64 * 1024 * 1024) {
    return "--max-message needs 16K to 64M bytes";
  }
  c.options.maxMessage = static_cast<std::size_t>(value);
  return {};
}

std::string applyMaxHeader(CommandLine& c, std::string_view v) {
  std::uint64_t value = 0;
  if (!parseBytes(v, value) || value < 1024 || value > 64 * 1024) {
    return "--max-header needs 1K to 64K bytes";
  }
  c.options.maxHeaderBytes = static_cast<std::size_t>(value);
  return {};
}

std::string applyKeepalive(CommandLine& c, std::string_view v) {
  std::uint64_t value = 0;
  // 0 is allowed here; Listener::configure sets keep-alive only for an idle time above 0.
  if (!parseUnsigned(v, value) || value > 86400) {
    return "--tcp-keepalive needs whole seconds from 0 to 86400";
  }
  c.options.tcpKeepalive = std::chrono::seconds(value);
  return {};
}

std::string applyThreads(CommandLine& c, std::string_view v) {
  std::size_t n = 0;
  // 0 is in range; the help text gives it as one thread per core.
  std::string error = countOption("--threads", v, 0, 256, n);
  c.options.threads = static_cast<unsigned>(n);
  return error;
}

std::string applyLogLevel(CommandLine& c, std::string_view v) {
  const auto level = parseLogLevel(v);
  if (!level) return "--log-level needs error, warn, info or debug";
  c.options.logLevel = *level;
  return {};
}

std::string nonEmpty(std::string_view name, std::string_view v, std::string& out) {
  // An inline "--cert=" gives an empty value and is refused here.
  if (v.empty()) return std::string(name) + " needs a file name";
  out = std::string(v);
  return {};
}

// Holds exactly 20 entries, listed in the order the help shows them.
const std::array<OptionSpec, 20> kOptions{{
    {"--listen", "ADDR:PORT",
     "Address and port to listen on; an IPv6 address goes in brackets ([::]:443).\n"
     "Port 0 picks a free port. Default 0.0.0.0:443, or 127.0.0.1:8080 with --plain.",
     applyListen},
    {"--cert", "FILE", "TLS certificate chain, PEM, leaf first. Required unless --plain.",
     [](CommandLine& c, std::string_view v) { return nonEmpty("--cert", v, c.options.certFile); }},
    {"--key", "FILE", "Private key of the certificate, PEM. Required unless --plain.",
     [](CommandLine& c, std::string_view v) { return nonEmpty("--key", v, c.options.keyFile); }},
    {"--plain", "",
     "Speak plain WebSocket without TLS, for running behind a proxy that terminates\n"
     "TLS. Never expose a plain listener to the network.",
     [](CommandLine& c, std::string_view) {
       // Flags ignore the value argument, which parseCommandLine leaves empty for them.
       c.options.plain = true;
       return std::string();
     }},
    {"--tokens", "FILE",
     "Admitted access tokens: one per line, or \"sha256:\" and the 64 hex digits of\n"
     "the token's SHA-256 so the file holds no secret. Blank lines and lines starting\n"
     "with # are skipped. Re-read on SIGHUP. Required unless --any-token.",
     [](CommandLine& c, std::string_view v) { return nonEmpty("--tokens", v, c.options.tokensFile); }},
    {"--any-token", "",
     "Admit every non-empty token (tokens then only keep users apart). For local use.",
     [](CommandLine& c, std::string_view) {
       c.options.anyToken = true;
       return std::string();
     }},
    {"--port-range", "LO-HI", "Remote ports handed to devices. Default 20000-29999.",
     applyPortRange},
    {"--threads", "N", "Network threads. Default 0: one per core.", applyThreads},
    {"--pair-timeout", "SECONDS",
     "How long a client link waits for the device's side to join. Default 15.",
     [](CommandLine& c, std::string_view v) {
       return timeoutOption("--pair-timeout", v, c.options.pairTimeout);
     }},
    {"--handshake-timeout", "SECONDS",
     "Limit on the TLS handshake and the upgrade request, and on an agent link's\n"
     "registration message. Default 10.",
     [](CommandLine& c, std::string_view v) {
       return timeoutOption("--handshake-timeout", v, c.options.handshakeTimeout);
     }},
    {"--tcp-keepalive", "SECONDS",
     "Idle time before TCP keep-alive probes look for vanished peers; 0 turns them\n"
     "off. Links are never cut for being idle. Default 60.",
     applyKeepalive},
    {"--max-message", "BYTES",
     "Largest message on a tunnel link (K and M suffixes work); a larger one ends the\n"
     "tunnel. 16K to 64M. Default 1M.",
     applyMaxMessage},
    {"--max-pending-per-device", "N",
     "Client links that may wait at once for one device. Default 64.",
     [](CommandLine& c, std::string_view v) {
       return countOption("--max-pending-per-device", v, 1, 1000000, c.options.maxPendingPerDevice);
     }},
    {"--max-links-per-token", "N",
     "Links of every role that one token may hold open at once. Default 1024.",
     [](CommandLine& c, std::string_view v) {
       return countOption("--max-links-per-token", v, 1, 10000000, c.options.maxLinksPerToken);
     }},
    {"--max-connections", "N",
     "Open connections in all; more are closed as soon as they are accepted.\n"
     "Default 10000 (mind the open-files limit, ulimit -n).",
     [](CommandLine& c, std::string_view v) {
       return countOption("--max-connections", v, 1, 10000000, c.options.maxConnections);
     }},
    {"--max-header", "BYTES",
     "Largest request line and headers of an upgrade request. 1K to 64K. Default 8K.",
     applyMaxHeader},
    {"--log-level", "LEVEL", "error, warn, info or debug. Default info.", applyLogLevel},
    {"--port-file", "FILE", "Write the bound port there once listening (useful with port 0).",
     [](CommandLine& c, std::string_view v) { return nonEmpty("--port-file", v, c.options.portFile); }},
    {"--help", "", "Show this text and exit.",
     [](CommandLine& c, std::string_view) {
       c.help = true;
       return std::string();
     }},
    {"--version", "", "Show the version and exit.",
     [](CommandLine& c, std::string_view) {
       c.version = true;
       return std::string();
     }},
}};

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string_view>& args) {
  CommandLine c;
  bool listenGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::string_view value;
    bool inlineValue = false;
    // Only arguments starting with "--" are split, at the first "=". "--listen=[::]:443" is split,
    // while "-x" or "x=1" is looked up whole and reported as unknown.
    if (const std::size_t eq = arg.find('='); arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : kOptions) {
      // Names must match exactly, so abbreviations are unknown options.
      if (s.name == name) spec = &s;
    }
    if (!spec) {
      c.error = "unknown option " + std::string(name);
      return c;
    }
    if (spec->metavar.empty()) {
      if (inlineValue) {
        c.error = std::string(name) + " takes no value";
        return c;
      }
    } else if (!inlineValue) {
      // The next argument is taken as the value even when it starts with "--", so "--cert --plain"
      // sets certFile to "--plain".
      if (i + 1 >= args.size()) {
        c.error = std::string(name) + " needs " + std::string(spec->metavar);
        return c;
      }
      value = args[++i];
    }
    if (name == "--listen") listenGiven = true;
    // A repeated option is applied again and the last one wins: "--threads 2 --threads 4" gives 4.
    c.error = spec->apply(c, value);
    if (!c.error.empty()) return c;
  }
  // --help and --version skip the consistency checks, so they work without --cert or --tokens.
  if (c.help || c.version) return c;

  ServerOptions& o = c.options;
  // Runs after every argument is read, so the plain defaults apply whatever the order. An explicit
  // --listen, even one placed after --plain, is kept.
  if (o.plain && !listenGiven) {
    o.listenHost = "127.0.0.1";
    o.listenPort = 8080;
  }
  if (o.plain && (!o.certFile.empty() || !o.keyFile.empty())) {
    c.error = "--plain takes no --cert or --key";
  } else if (!o.plain && (o.certFile.empty() || o.keyFile.empty())) {
    c.error = "TLS needs --cert FILE and --key FILE (or --plain behind a TLS proxy)";
  } else if (o.anyToken == !o.tokensFile.empty()) {
    c.error = "give either --tokens FILE or --any-token";
  }
  return c;
}

std::string helpText() {
  std::string text =
      "Usage: korvane-relay [OPTION]...\n"
      "Relay server for Korvane: devices shared from one computer meet the ADB clients\n"
      "of another here, over secure WebSocket.\n\n"
      "Options:\n";
  for (const OptionSpec& s : kOptions) {
    std::string head = "  " + std::string(s.name);
    if (!s.metavar.empty()) head += " " + std::string(s.metavar);
    text += head + "\n";
    std::string_view help = s.help;
    while (!help.empty()) {
      const std::size_t nl = help.find('\n');
      // Each line of an entry's help is indented six spaces under its two-space heading.
      text += "      " + std::string(help.substr(0, nl)) + "\n";
      // With no newline left, substr takes the rest and help becomes empty, ending the loop.
      help = nl == std::string_view::npos ? std::string_view{} : help.substr(nl + 1);
    }
  }
  text +=
      "\nSignals: SIGTERM and SIGINT stop the relay (it stops accepting, closes every\n"
      "link and exits 0); SIGHUP re-reads the tokens file and the certificate files.\n"
      "GET /healthz answers {\"agents\":N,\"connections\":N,\"pending\":N,\"tunnels\":N}.\n";
  return text;
}

}  // namespace korvane::relay
