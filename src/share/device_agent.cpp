#include "share/device_agent.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "core/os_error.hpp"

#include "relay/link_url.hpp"
#include "relay/relay_link.hpp"
#include "share/device_tunnel.hpp"

namespace korvane::DeviceAgent {

namespace asio = boost::asio;
using nlohmann::json;

std::string registerMessage(const std::string& serial, const std::string& model) {
  const json message = {{"deviceId", serial}, {"model", model}, {"type", "register"}};
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> handleMessage(std::string_view text, const std::string& serial,
                                         AppState& state) {
  // The relay's messages are a few dozen bytes. Anything far larger or deeper is not one of them:
  // it is ignored before it can take much memory, and before writing out "remotePort" could
  // recurse deeper than this thread's stack allows.
  if (text.size() > kMaxMessageBytes) return std::nullopt;
  bool tooDeep = false;
  const json value = json::parse(
      text,
      [&](int depth, json::parse_event_t, json&) {
        if (depth <= kMaxMessageDepth) return true;
        tooDeep = true;
        return false;  // drops the value instead of building it
      },
      /*allow_exceptions=*/false);
  if (tooDeep || !value.is_object()) return std::nullopt;
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  if (*type == "register-ack") {
    const auto port = value.find("remotePort");
    const std::string shown =
        port == value.end() ? "null" : port->dump(-1, ' ', false, json::error_handler_t::replace);
    state.logs.append(serial + ": 远程端口 " + shown);
  } else if (*type == "tunnel-open") {
    const auto connId = value.find("connId");
    if (connId != value.end() && connId->is_string()) return connId->get<std::string>();
  }
  return std::nullopt;
}

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// The agent's loop and what a stop must reach: the link it holds and the pause it sleeps in.
struct Agent {
  std::string serial, model, token;
  ShareContext context;
  std::optional<RelayLink> link;
  std::optional<asio::steady_timer> pause;

  bool sharing() const {
    return context.state->serverRunning.load() && !(context.run && context.run->stopped());
  }

  void dropLink() {
    if (link) link->close();
    link.reset();
  }

  asio::awaitable<void> loop() {
    AppState& state = *context.state;
    auto executor = co_await asio::this_coro::executor;
    pause.emplace(executor);
    auto alive = std::make_shared<bool>(true);
    StopSignal::Subscription subscription;
    if (context.run) {
      subscription = context.run->subscribe([executor, alive, this] {
        asio::post(executor, [alive, this] {
          if (!*alive) return;
          if (link) link->close();  // a pending receive ends; the loop then sees the stop
          pause->cancel();
        });
      });
    }

    const std::string address = agentUrl(context.relayBase, serial, token);
    while (sharing()) {
      auto opened = co_await RelayLink::open(address, context.link);
      if (auto* error = std::get_if<std::string>(&opened)) {
        state.logs.append(serial + ": 中继连接失败：" + *error);
      } else {
        link.emplace(std::move(std::get<RelayLink>(opened)));
        if (!sharing()) break;
        if (co_await link->sendText(registerMessage(serial, model))) {
          dropLink();
          continue;  // straight back to the check, silently
        }
        state.logs.append(serial + ": 已上线中继");
        co_await listen();
        dropLink();
      }
      if (!sharing()) break;
      pause->expires_after(std::chrono::seconds(kReconnectSeconds));
      co_await pause->async_wait(tuple);
    }
    dropLink();
    *alive = false;
  }

  // Until the link ends or sharing stops.
  asio::awaitable<void> listen() {
    while (sharing()) {
      const LinkEvent event = co_await link->receive();
      if (event.kind == LinkEvent::Kind::End || event.kind == LinkEvent::Kind::Error) co_return;
      if (event.kind != LinkEvent::Kind::Text) continue;
      auto connId = handleMessage(event.text(), serial, *context.state);
      // No connection is opened for a run that has been stopped.
      if (connId && sharing()) DeviceTunnel::start(serial, std::move(*connId), token, context);
    }
  }
};

}  // namespace

void run(const std::string& serial, const std::string& model, const std::string& token,
         const ShareContext& context) {
  std::optional<asio::io_context> ioc;
  try {
    ioc.emplace(1);
  } catch (const boost::system::system_error& e) {
    context.state->logs.append(serial + ": 无法启动网络线程：" + osErrorText(e.code()));
    return;
  }
  Agent agent{serial, model, token, context, std::nullopt, std::nullopt};
  asio::co_spawn(*ioc, agent.loop(), asio::detached);
  ioc->run();
}

}  // namespace korvane::DeviceAgent
