// Raw bytes to the control server over loopback, as any local process (or a web page's request)
// could send them. The text "@PORT@" in the input stands for the server's port, so that inputs
// can carry a valid Host header. After every input the server must have closed that connection
// and must still answer a plain status request.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "control/control_server.hpp"
#include "fuzz_support.hpp"

using namespace korvane;
using namespace std::chrono_literals;
using korvane::fuzz::check;

namespace {

struct Server {
  Server() : server(state, settings()) {
    if (auto error = server.bind()) korvane::fuzz::fail("cannot bind the control server", *error);
    std::thread([this] { server.run(); }).detach();
  }

  static ControlSettings settings() {
    ControlSettings s;
    s.endpoints.controlHost = "127.0.0.1";
    s.endpoints.controlPort = 0;
    s.adb.program = "/nonexistent/adb";
    s.endpoints.entryHost = "192.0.2.1";  // never a local address: connect mode cannot start
    s.endpoints.entryPort = 1;
    s.endpoints.relayHost = "relay.invalid";
    return s;
  }

  AppState state;
  ControlServer server;
};

Server& server() {
  static Server* s = new Server;  // lives for the whole run, as its thread does
  return *s;
}

std::string substitutePort(std::string bytes, std::uint16_t port) {
  const std::string text = std::to_string(port);
  for (auto at = bytes.find("@PORT@"); at != std::string::npos; at = bytes.find("@PORT@", at + text.size()))
    bytes.replace(at, 6, text);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& s = server();
  const std::uint16_t port = s.server.port();
  const std::string bytes =
      substitutePort(std::string(reinterpret_cast<const char*>(data), size), port);

  // The whole input arrives, then the end of the stream: the server answers what it can and
  // closes. It must not wait for more (the read time limit is far above this deadline).
  const auto reply = fuzz::exchange(port, bytes, 20s);
  check(reply.has_value(), "the server closes a connection whose client has finished");
  if (!reply->empty()) {
    // "HTTP/x.y NNN ...": the version echoes the request's. A request that asked for it gets an
    // interim "100 Continue" first; the final answer follows it.
    std::string_view final = *reply;
    if (final.size() > 12 && final.substr(9, 4) == "100 ") {
      const auto end = final.find("\r\n\r\n");
      final = end == std::string_view::npos ? std::string_view() : final.substr(end + 4);
    }
    const std::string code = final.size() > 12 ? std::string(final.substr(9, 3)) : std::string();
    check(final.starts_with("HTTP/") &&
              (code == "200" || code == "403" || code == "413" || code == "431"),
          "replies are 200, 403 for other sites, 413 or 431 for oversized requests",
          reply->substr(0, 200));
  }

  // Whatever came before, the next client is served.
  const std::string status = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: close\r\n\r\n";
  const auto next = fuzz::exchange(port, status, 20s);
  check(next.has_value() && next->starts_with("HTTP/1.1 200 OK"), "the server still answers",
        next ? next->substr(0, 200) : "no answer");
  return 0;
}
