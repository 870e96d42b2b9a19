#include "share/device_tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <optional>

#include "core/os_error.hpp"
#include "core/thread.hpp"
#include "relay/link_url.hpp"
#include "tunnel/tunnel_pump.hpp"

namespace korvane::DeviceTunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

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
  co_await pumpTunnel(link, socket, context.run);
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
