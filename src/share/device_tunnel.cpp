#include "share/device_tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <optional>
#include <span>

#include "core/os_error.hpp"
#include "core/thread.hpp"
#include "relay/link_url.hpp"
#include "share/adb_gate.hpp"
#include "tunnel/tunnel_pump.hpp"

namespace korvane::DeviceTunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// One established tunnel: the relay link, the connection to the ADB server and the gate between
// them. Until the remote client has opened a service on the tunnel's own device, its requests go
// through the gate one at a time, each after the server has answered the one before (the server
// reads a request together with whatever follows it in its buffer, so nothing may follow a
// request before its answer). After that both directions are the plain pipe: one message per
// read, each payload written straight to the socket.
struct GatedTunnel {
  GatedTunnel(RelayLink& l, tcp::socket& s, const std::string& serialText, AppState& appState)
      : link(l), socket(s), localWatch(s), gate(serialText), serial(serialText), state(appState),
        answered(s.get_executor()), sendDone(s.get_executor()) {}

  RelayLink& link;
  tcp::socket& socket;
  ErrorWatch localWatch;        // errors on the socket while no read is under way
  AdbGate gate;
  const std::string& serial;
  AppState& state;
  asio::steady_timer answered;  // rung when server bytes have been looked at
  asio::steady_timer sendDone;  // rung when a send to the relay ends
  bool sending = false;         // both directions send while the gate is at work
  bool closed = false;

  // Ends the whole tunnel: whichever direction gets here first makes the other one finish.
  void close() {
    if (std::exchange(closed, true)) return;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    localWatch.close();
    link.close();
    answered.cancel();
    sendDone.cancel();
  }

  // Waits until no other send is under way; false once the tunnel is closed.
  asio::awaitable<bool> takeSendTurn() {
    while (sending && !closed) {
      sendDone.expires_at(asio::steady_timer::time_point::max());
      co_await sendDone.async_wait(tuple);
    }
    if (closed) co_return false;
    sending = true;
    co_return true;
  }
  void endSendTurn() {
    sending = false;
    sendDone.cancel();
  }

  asio::awaitable<void> localToRelay() {
    std::array<char, kTunnelChunk> buffer{};
    while (!gate.serverSettled()) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
      if (ec || n == 0) {
        // Never read on after the end: a further read would wait for news that never come.
        close();
        co_return;
      }
      if (!co_await takeSendTurn()) co_return;
      const AdbGate::ServerStep step = gate.fromServer(std::string_view(buffer.data(), n));
      answered.cancel();  // a request held back for this answer may go now
      bool failed = step.action == AdbGate::ServerStep::Action::Close;  // nonsense: end it
      if (step.action == AdbGate::ServerStep::Action::Pass) {
        failed = (co_await link.sendBinary(asio::buffer(buffer.data(), n))).has_value();
      } else if (!failed && !step.replacement.empty()) {
        failed = (co_await link.sendBinary(asio::buffer(step.replacement))).has_value();
      }
      endSendTurn();
      if (failed) {
        close();
        co_return;
      }
    }
    // The plain pipe. Nothing else sends to the relay any more.
    while (!closed) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), tuple);
      if (ec || n == 0) break;
      if (co_await link.sendBinary(asio::buffer(buffer.data(), n))) break;
    }
    close();
  }

  // Hands the client's bytes to the gate until the device service is open; false when the
  // tunnel is to end.
  asio::awaitable<bool> gatedRelayToLocal() {
    for (;;) {
      const LinkEvent event = co_await link.receive();
      if (event.kind != LinkEvent::Kind::Binary) co_return false;
      std::span<const char> rest = event.payload;
      while (!rest.empty()) {
        const AdbGate::Stage stage = gate.stage();
        if (stage == AdbGate::Stage::Open) {
          auto [ec, n] = co_await asio::async_write(socket, asio::buffer(rest.data(), rest.size()), tuple);
          co_return !ec && n != 0;
        }
        if (stage == AdbGate::Stage::Closed) co_return false;
        // After a final request the client has nothing more to say: what it says anyway is
        // dropped, and the server's answer still goes out whole.
        if (stage == AdbGate::Stage::Answering) break;
        if (!gate.clientTurn()) {
          answered.expires_at(asio::steady_timer::time_point::max());
          co_await answered.async_wait(tuple);
          if (closed) co_return false;
          continue;
        }
        AdbGate::ClientStep step = gate.fromClient(std::string_view(rest.data(), rest.size()));
        rest = rest.subspan(step.consumed);
        if (step.action == AdbGate::ClientStep::Action::Forward) {
          auto [ec, n] = co_await asio::async_write(socket, asio::buffer(step.toServer), tuple);
          if (ec || n == 0) co_return false;
        } else if (step.action == AdbGate::ClientStep::Action::Refuse) {
          state.logs.append(serial + ": 已拒绝 ADB 请求：" + step.refused);
          if (co_await takeSendTurn()) {
            co_await link.sendBinary(asio::buffer(step.toClient));
            endSendTurn();
          }
          co_return false;
        }
      }
      if (gate.stage() == AdbGate::Stage::Open) co_return true;
    }
  }

  asio::awaitable<void> relayToLocal() {
    if (co_await gatedRelayToLocal()) {
      const std::function<void()> end = [this] { close(); };
      co_await relayToSocket(link, socket, end);
    }
    close();
  }

  // Errors on either connection end the tunnel, also while both directions wait.
  asio::awaitable<void> watchLocal() {
    const std::function<void()> end = [this] { close(); };
    co_await watchForErrors(localWatch, end);
  }
  asio::awaitable<void> watchRelay() {
    const std::function<void()> end = [this] { close(); };
    co_await watchLink(link, end);
  }
};

// Runs both directions until either ends (end of stream, an error, a relay message that is not
// binary, a refused request) or the share run is stopped.
asio::awaitable<void> pumpDeviceTunnel(RelayLink& link, tcp::socket& socket,
                                       const std::string& serial, AppState& state,
                                       std::shared_ptr<StopSignal> stop) {
  using namespace asio::experimental::awaitable_operators;
  GatedTunnel tunnel(link, socket, serial, state);
  auto alive = std::make_shared<bool>(true);
  StopSignal::Subscription subscription;
  if (stop) {
    auto executor = co_await asio::this_coro::executor;
    subscription = stop->subscribe([executor, alive, &tunnel] {
      // Runs on the stopping thread: hand over to the tunnel's own thread.
      asio::post(executor, [alive, &tunnel] {
        if (*alive) tunnel.close();
      });
    });
  }
  co_await (tunnel.localToRelay() && tunnel.relayToLocal() && tunnel.watchLocal() &&
            tunnel.watchRelay());
  *alive = false;
  tunnel.close();
}

asio::awaitable<void> tunnel(std::string serial, std::string connId, std::string token,
                             ShareContext context) {
  AppState& state = *context.state;
  auto stopped = [&] { return context.run && context.run->stopped(); };
  if (stopped()) co_return;

  auto opened = co_await RelayLink::open(adbAgentUrl(context.relayBase, serial, connId, token),
                                         context.link);
  if (auto* error = std::get_if<std::string>(&opened)) {
    state.logs.append(serial + ": 隧道连接失败：" + *error);
    co_return;
  }
  RelayLink link = std::move(std::get<RelayLink>(opened));
  if (stopped()) co_return;  // access was revoked while the link opened

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(
      context.adbHost, std::to_string(context.adbPort), tcp::resolver::numeric_service, tuple);
  if (rec || endpoints.empty()) {
    state.logs.append(serial + ": 本地 ADB 服务不可用：" +
                      (rec ? osErrorText(rec) : std::string("could not resolve to any address")));
    co_return;
  }
  tcp::socket socket(executor);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, tuple);
  if (cec) {
    state.logs.append(serial + ": 本地 ADB 服务不可用：" + osErrorText(cec));
    co_return;
  }
  setNoDelay(socket);
  if (stopped()) co_return;

  state.logs.append(serial + ": 设备隧道已建立");
  co_await pumpDeviceTunnel(link, socket, serial, state, context.run);
  state.logs.append(serial + ": 设备隧道已关闭");
}

}  // namespace

void run(const std::string& serial, const std::string& connId, const std::string& token,
         const ShareContext& context) {
  std::optional<asio::io_context> ioc;
  try {
    ioc.emplace(1);
  } catch (const boost::system::system_error& e) {
    context.state->logs.append(serial + ": 无法启动隧道线程：" + osErrorText(e.code()));
    return;
  }
  asio::co_spawn(*ioc, tunnel(serial, connId, token, context), asio::detached);
  ioc->run();
}

std::error_code start(std::string serial, std::string connId, std::string token,
                      const ShareContext& context) {
  auto ec = spawnDetached([serial, connId = std::move(connId), token = std::move(token), context] {
    run(serial, connId, token, context);
  });
  if (ec) context.state->logs.append(serial + ": 无法启动隧道线程：" + osErrorText(ec));
  return ec;
}

}  // namespace korvane::DeviceTunnel
