// Messages on an agent link, as korvane-relay (plain WebSocket mode, in-process) reads them from
// a registered device. Input: first byte odd sends the rest as a binary message, else as text.
// After each message the agent registers again and the relay must answer with its
// "register-ack", on the same link or, if the relay closed that one, on a new one.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "relay/relay_link.hpp"
#include "relay_server.hpp"

using namespace korvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

constexpr const char* kRegister = R"({"deviceId":"fuzz-device","model":"Fuzz","type":"register"})";

struct Harness {
  Harness() {
    relay::ServerOptions options;
    options.listenHost = "127.0.0.1";
    options.listenPort = 0;
    options.plain = true;
    options.anyToken = true;
    options.threads = 1;
    options.logLevel = relay::LogLevel::Error;
    server = new relay::RelayServer(options, [](std::string_view) {});
    server->start();
    url = "ws://127.0.0.1:" + std::to_string(server->port()) +
          "/?role=agent&deviceId=fuzz-device&token=fuzz-token";
  }

  relay::RelayServer* server;
  std::string url;
  asio::io_context io{1};
  std::optional<RelayLink> link;
};

Harness& harness() {
  static Harness* h = new Harness;
  return *h;
}

bool isAck(const LinkEvent& event) {
  if (event.kind != LinkEvent::Kind::Text) return false;
  const auto value = nlohmann::json::parse(event.text(), nullptr, false);
  return value.is_object() && value.value("type", "") == "register-ack" &&
         value.contains("remotePort") && value["remotePort"].is_number_unsigned();
}

// Registers on the current link (opening one if needed) and waits for the acknowledgement. False
// when the link ended first.
asio::awaitable<bool> registerAndAwaitAck(Harness& h, std::string& problem) {
  if (!h.link) {
    auto opened = co_await RelayLink::open(h.url);
    if (auto* error = std::get_if<std::string>(&opened)) {
      problem = "cannot open an agent link: " + *error;
      co_return false;
    }
    h.link.emplace(std::move(std::get<RelayLink>(opened)));
  }
  if (co_await h.link->sendText(kRegister)) co_return false;
  for (;;) {
    const LinkEvent event = co_await h.link->receive();
    if (event.kind == LinkEvent::Kind::End || event.kind == LinkEvent::Kind::Error) co_return false;
    if (isAck(event)) co_return true;
  }
}

asio::awaitable<void> iteration(Harness& h, std::string message, bool binary, bool& ok,
                                std::string& problem) {
  if (h.link) {
    std::optional<std::string> error;
    if (binary) error = co_await h.link->sendBinary(asio::buffer(message));
    else error = co_await h.link->sendText(message);
    if (error) h.link.reset();
  }
  if (co_await registerAndAwaitAck(h, problem)) {
    ok = true;
    co_return;
  }
  // The relay ended the link over that message; a new one must be admitted and registered.
  h.link.reset();
  if (problem.empty()) ok = co_await registerAndAwaitAck(h, problem);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace asio::experimental::awaitable_operators;
  Harness& h = harness();
  const bool binary = size > 0 && (data[0] & 1);
  std::string message = size > 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1)
                                 : std::string();
  bool ok = false, timedOut = false;
  std::string problem;
  asio::co_spawn(
      h.io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer deadline(h.io, 20s);
        auto result = co_await (iteration(h, std::move(message), binary, ok, problem) ||
                                deadline.async_wait(asio::use_awaitable));
        if (result.index() == 1) {
          timedOut = true;
          h.link.reset();
        }
      },
      asio::detached);
  h.io.restart();
  h.io.run();
  fuzz::check(!timedOut, "the relay answers a registration in time");
  fuzz::check(ok, "the relay keeps admitting and registering the agent", problem);
  return 0;
}
