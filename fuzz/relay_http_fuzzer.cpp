// Raw bytes to korvane-relay (plain WebSocket mode, in-process) as anyone on the network could
// send them before any upgrade: request line, headers, link targets. After every input the relay
// must have closed that connection, and must still answer its health check.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "relay_server.hpp"

using namespace korvane;
using namespace std::chrono_literals;
using korvane::fuzz::check;

namespace {

relay::RelayServer& server() {
  static relay::RelayServer* s = [] {
    relay::ServerOptions options;
    options.listenHost = "127.0.0.1";
    options.listenPort = 0;
    options.plain = true;
    options.anyToken = true;
    options.threads = 1;
    options.logLevel = relay::LogLevel::Error;
    auto* server = new relay::RelayServer(options, [](std::string_view) {});
    server->start();
    return server;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint16_t port = server().port();
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // Beyond the handshake time limit (10 s) the relay closes by itself; the end of our stream
  // must end the connection well before that.
  const auto reply = fuzz::exchange(port, bytes, 30s);
  check(reply.has_value(), "the relay closes a connection whose client has finished");
  check(reply->empty() || reply->starts_with("HTTP/1."), "the relay answers in HTTP or not at all",
        reply->substr(0, 200));
  if (!reply->empty()) {
    const std::string code = reply->size() > 12 ? reply->substr(9, 3) : std::string();
    check(code == "101" || code == "200" || code == "400" || code == "401" || code == "404" ||
              code == "426" || code == "429" || code == "431",
          "the relay answers with a known status", reply->substr(0, 200));
  }

  const auto health = fuzz::exchange(port, "GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n", 30s);
  check(health.has_value() && health->starts_with("HTTP/1.1 200 OK"), "the relay still answers",
        health ? health->substr(0, 200) : "no answer");
  return 0;
}
