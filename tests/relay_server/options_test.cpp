/*
 * Checks the relay's command-line parsing and two helpers: parse() wraps parseCommandLine, and
 * base() supplies the certificate, key and tokens options a TLS command line needs, so each test
 * appends only what it exercises. The tests cover defaults, the effect of each option, listen
 * address forms, plain mode, help and version, the exact error text for unusable command lines,
 * agreement between helpText() and the parser, and the escaping done by printable(). Errors are
 * compared as whole strings, so changing any message text means changing the matching case here.
 */
#include <gtest/gtest.h>

#include "options.hpp"

namespace korvane::relay {
namespace {

CommandLine parse(std::vector<std::string_view> args) { return parseCommandLine(args); }

// The options every test below starts from: TLS files and a tokens file.
std::vector<std::string_view> base(std::vector<std::string_view> more = {}) {
  std::vector<std::string_view> args{"--cert", "c.pem", "--key", "k.pem", "--tokens", "t.txt"};
  // The extra options go after the cert, key and tokens options, so a later repeat of one of those
  // would come last.
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(CommandLine, Defaults) {
  const CommandLine c = parse(base());
  // ASSERT rather than EXPECT, so a failed parse stops the test before its options are checked.
  ASSERT_EQ(c.error, "");
  const ServerOptions& o = c.options;
  EXPECT_EQ(o.listenHost, "0.0.0.0");
  EXPECT_EQ(o.listenPort, 443);
  EXPECT_FALSE(o.plain);
  EXPECT_EQ(o.certFile, "c.pem");
  EXPECT_EQ(o.keyFile, "k.pem");
  EXPECT_EQ(o.tokensFile, "t.txt");
  EXPECT_EQ(o.portLow, 20000);
  EXPECT_EQ(o.portHigh, 29999);
  EXPECT_EQ(o.threads, 0u);
  EXPECT_EQ(o.pairTimeout, std::chrono::seconds(15));
  EXPECT_EQ(o.handshakeTimeout, std::chrono::seconds(10));
  EXPECT_EQ(o.tcpKeepalive, std::chrono::seconds(60));
  // 1u << 20 is 1048576 bytes, one MiB.
  EXPECT_EQ(o.maxMessage, 1u << 20);
  EXPECT_EQ(o.maxPendingPerDevice, 64u);
  EXPECT_EQ(o.maxLinksPerToken, 1024u);
  EXPECT_EQ(o.maxConnections, 10000u);
  EXPECT_EQ(o.maxHeaderBytes, 8192u);
  EXPECT_EQ(o.logLevel, LogLevel::Info);
  EXPECT_FALSE(c.help);
}

TEST(CommandLine, EveryOptionTakesEffect) {
  // Both forms are used, "--threads=3" and an option followed by its value, so each syntax must be
  // accepted.
  const CommandLine c = parse(base({"--listen", "127.0.0.1:0", "--port-range", "30000-30010",
                                    "--threads=3", "--pair-timeout", "0.5",
                                    "--handshake-timeout", "2.25", "--tcp-keepalive", "0",
                                    "--max-message", "64K", "--max-pending-per-device", "5",
                                    "--max-links-per-token", "7", "--max-connections", "9",
                                    "--max-header", "2K", "--log-level", "debug", "--port-file",
                                    "p.txt"}));
  ASSERT_EQ(c.error, "");
  const ServerOptions& o = c.options;
  EXPECT_EQ(o.listenHost, "127.0.0.1");
  EXPECT_EQ(o.listenPort, 0);
  EXPECT_EQ(o.portLow, 30000);
  EXPECT_EQ(o.portHigh, 30010);
  EXPECT_EQ(o.threads, 3u);
  // Fractional seconds are kept to the millisecond: "0.5" gives 500 ms and "2.25" gives 2250 ms.
  EXPECT_EQ(o.pairTimeout, std::chrono::milliseconds(500));
  EXPECT_EQ(o.handshakeTimeout, std::chrono::milliseconds(2250));
  EXPECT_EQ(o.tcpKeepalive, std::chrono::seconds(0));
  // The K suffix multiplies by 1024: "64K" is 65536 and "2K" is 2048.
  EXPECT_EQ(o.maxMessage, 65536u);
  EXPECT_EQ(o.maxPendingPerDevice, 5u);
  EXPECT_EQ(o.maxLinksPerToken, 7u);
  EXPECT_EQ(o.maxConnections, 9u);
  EXPECT_EQ(o.maxHeaderBytes, 2048u);
  EXPECT_EQ(o.logLevel, LogLevel::Debug);
  EXPECT_EQ(o.portFile, "p.txt");
}

TEST(CommandLine, ListenAddresses) {
  struct Case {
    const char* value;
    const char* host;
    std::uint16_t port;
  } cases[] = {{"0.0.0.0:443", "0.0.0.0", 443},
               {"[::]:8443", "::", 8443},
               {"[::1]:0", "::1", 0},
               {"192.168.1.20:65535", "192.168.1.20", 65535}};
  // An IPv6 host must be in brackets, which are not part of listenHost ("[::1]:0" gives "::1").
  // Ports 0 and 65535 both pass.
  for (const Case& c : cases) {
    const CommandLine parsed = parse(base({"--listen", c.value}));
    ASSERT_EQ(parsed.error, "") << c.value;
    EXPECT_EQ(parsed.options.listenHost, c.host);
    EXPECT_EQ(parsed.options.listenPort, c.port);
  }
}

TEST(CommandLine, PlainModeNeedsNoCertificateAndListensOnLoopbackByDefault) {
  const CommandLine c = parse({"--plain", "--any-token"});
  ASSERT_EQ(c.error, "");
  EXPECT_TRUE(c.options.plain);
  EXPECT_TRUE(c.options.anyToken);
  EXPECT_EQ(c.options.listenHost, "127.0.0.1");
  EXPECT_EQ(c.options.listenPort, 8080);
  // A --listen given before --plain still holds, so the plain default does not override an
  // explicit address.
  const CommandLine given = parse({"--listen", "0.0.0.0:9000", "--plain", "--any-token"});
  EXPECT_EQ(given.options.listenHost, "0.0.0.0");
  EXPECT_EQ(given.options.listenPort, 9000);
}

TEST(CommandLine, HelpAndVersionNeedNothingElse) {
  // --help and --version alone parse without error, so they skip the TLS and token checks.
  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_EQ(parse({"--help"}).error, "");
  EXPECT_TRUE(parse({"--version"}).version);
}

TEST(CommandLine, UnusableCommandLinesSayWhy) {
  struct Case {
    std::vector<std::string_view> args;
    const char* error;
  } cases[] = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"listen"}, "unknown option listen"},
      {{"--tokens"}, "--tokens needs FILE"},
      {{"--plain=yes", "--any-token"}, "--plain takes no value"},
      {{"--tokens", "t"}, "TLS needs --cert FILE and --key FILE (or --plain behind a TLS proxy)"},
      {{"--cert", "c", "--tokens", "t"},
       "TLS needs --cert FILE and --key FILE (or --plain behind a TLS proxy)"},
      {{"--plain", "--cert", "c", "--tokens", "t"}, "--plain takes no --cert or --key"},
      {{"--plain"}, "give either --tokens FILE or --any-token"},
      {{"--plain", "--tokens", "t", "--any-token"}, "give either --tokens FILE or --any-token"},
      {base({"--listen", "localhost:443"}),
       "--listen: ADDR must be an IPv4 address or an IPv6 address in brackets"},
      {base({"--listen", "443"}), "--listen needs ADDR:PORT"},
      {base({"--listen", "::1:443"}),
       "--listen: ADDR must be an IPv4 address or an IPv6 address in brackets"},
      {base({"--listen", "[::g]:443"}), "--listen: bad IPv6 address"},
      {base({"--listen", "1.2.3.4:65536"}), "--listen: PORT must be 0 to 65535"},
      {base({"--listen", "1.2.3.4:"}), "--listen: PORT must be 0 to 65535"},
      {base({"--port-range", "30000-20000"}), "--port-range needs LO-HI with 1 <= LO <= HI <= 65535"},
      {base({"--port-range", "0-10"}), "--port-range needs LO-HI with 1 <= LO <= HI <= 65535"},
      {base({"--port-range", "20000"}), "--port-range needs LO-HI with 1 <= LO <= HI <= 65535"},
      {base({"--threads", "-1"}), "--threads needs a whole number from 0 to 256"},
      {base({"--threads", "1000"}), "--threads needs a whole number from 0 to 256"},
      {base({"--pair-timeout", "0"}), "--pair-timeout needs seconds above 0 (e.g. 15 or 0.5), at most 86400"},
      {base({"--pair-timeout", "1.2345"}), "--pair-timeout needs seconds above 0 (e.g. 15 or 0.5), at most 86400"},
      {base({"--pair-timeout", "abc"}), "--pair-timeout needs seconds above 0 (e.g. 15 or 0.5), at most 86400"},
      {base({"--handshake-timeout", ""}), "--handshake-timeout needs seconds above 0 (e.g. 15 or 0.5), at most 86400"},
      {base({"--max-message", "1K"}), "--max-message needs 16K to 64M bytes"},
      {base({"--max-message", "65M"}), "--max-message needs 16K to 64M bytes"},
      {base({"--max-header", "100"}), "--max-header needs 1K to 64K bytes"},
      {base({"--max-pending-per-device", "0"}), "--max-pending-per-device needs a whole number from 1 to 1000000"},
      {base({"--max-links-per-token", "x"}), "--max-links-per-token needs a whole number from 1 to 10000000"},
      {base({"--max-connections", "0"}), "--max-connections needs a whole number from 1 to 10000000"},
      {base({"--tcp-keepalive", "1.5"}), "--tcp-keepalive needs whole seconds from 0 to 86400"},
      {base({"--log-level", "verbose"}), "--log-level needs error, warn, info or debug"},
      {base({"--port-file", ""}), "--port-file needs a file name"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Joining the arguments labels each failing case in the test output.
    for (auto a : c.args) joined += std::string(a) + " ";
    EXPECT_EQ(parse(c.args).error, c.error) << joined;
  }
}

// Runs two checks. Every option listed here must appear in the help with its placeholder. Then
// every help line that begins with two spaces and "--" must name an option the parser knows.
TEST(CommandLine, HelpDocumentsEveryOption) {
  const std::string help = helpText();
  for (const char* option :
       {"--listen ADDR:PORT", "--cert FILE", "--key FILE", "--plain", "--tokens FILE", "--any-token",
        "--port-range LO-HI", "--threads N", "--pair-timeout SECONDS", "--handshake-timeout SECONDS",
        "--tcp-keepalive SECONDS", "--max-message BYTES", "--max-pending-per-device N",
        "--max-links-per-token N", "--max-connections N", "--max-header BYTES", "--log-level LEVEL",
        "--port-file FILE", "--help", "--version"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  // Every option the parser knows shows up in the help, and nothing the help names is unknown.
  std::size_t at = 0;
  while ((at = help.find("\n  --", at)) != std::string::npos) {
    // at points at the newline, so at + 3 skips it and the two spaces and lands on "--".
    const std::size_t start = at + 3;
    // The name ends at the first blank or newline, so "\n  --cert FILE" yields "--cert".
    const std::size_t end = help.find_first_of(" \n", start);
    const std::string name = help.substr(start, end - start);
    // Parsed alone, an option may fail for other reasons (for example "--cert needs FILE"). Only
    // "unknown option" counts as a failure here.
    EXPECT_EQ(parse({name}).error.find("unknown option"), std::string::npos) << name;
    at = end;
  }
}

// Letters, digits and '-' pass unchanged. Newline, CR, control bytes, the backslash itself and
// each byte of 0x80 or above become \x with two lowercase hex digits, so an escaped value cannot
// be mistaken for a real escape or a line break. The second argument caps the length: 200 'x' with
// 10 gives ten 'x' followed by "...".
TEST(Printable, EscapesWhatCouldForgeALogLine) {
  EXPECT_EQ(printable("emulator-5554"), "emulator-5554");
  EXPECT_EQ(printable("a\nb\r\x01\\"), "a\\x0ab\\x0d\\x01\\x5c");
  EXPECT_EQ(printable("\xE4\xB8\xAD"), "\\xe4\\xb8\\xad");
  EXPECT_EQ(printable(std::string(200, 'x'), 10), "xxxxxxxxxx...");
}

}  // namespace
}  // namespace korvane::relay
