#include "control/control_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>

#include <chrono>

#include "adb/adb_runner.hpp"
#include "control/control_api.hpp"
#include "core/os_error.hpp"

namespace korvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Request limits: the API's bodies are a few hundred bytes; the page is a GET.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;
// A request must arrive whole within this time; slow or stalled clients are dropped. Other
// connections are served meanwhile: nothing waits on a single client.
constexpr auto kReadTimeout = std::chrono::seconds(30);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Asio leaves its sockets inheritable; no child process (adb, the web view's helpers) may hold
// the control port.
void closeOnExec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

std::optional<std::string> header(const http::fields& fields, http::field name) {
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string(it->value());
}

}  // namespace

struct ControlServer::Impl {
  Impl(AppState& state, ControlSettings settings)
      : context{state, std::move(settings)}, acceptor(ioc) {
    context.page = buildPage(context.settings.endpoints.relayHost);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        // Out of descriptors or memory: keep serving the connections we have, and pause before
        // the next try instead of spinning on the same error.
        asio::steady_timer pause(ioc, kAcceptRetry);
        co_await pause.async_wait(tuple);
        continue;
      }
      closeOnExec(socket.native_handle());
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> reply(beast::tcp_stream& stream, unsigned version, bool keepAlive,
                              bool head, HttpReply r) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    res.set(http::field::content_type, r.contentType);
    res.keep_alive(keepAlive);
    if (head) {
      res.content_length(r.body.size());
    } else {
      res.body() = std::move(r.body);
      res.prepare_payload();
    }
    stream.expires_never();
    co_await http::async_write(stream, res, tuple);  // a client that left is not an error here
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);

      stream.expires_after(kReadTimeout);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple);
      if (!ec && parser.get()[http::field::expect] == "100-continue" && !parser.is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(kContinue), tuple);
      }
      if (!ec && !parser.is_done()) std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, tuple);

      if (ec == http::error::body_limit || ec == http::error::header_limit) {
        // Built as a named value: GCC 12 mishandles temporaries inside co_await arguments.
        HttpReply tooLarge{413, std::string(kJsonType),
                           R"({"error":true,"ok":false,"statusText":"错误：请求过大"})"};
        if (ec == http::error::header_limit) {
          tooLarge.status = 431;
          tooLarge.body = R"({"error":true,"ok":false,"statusText":"错误：请求头过大"})";
        }
        co_await reply(stream, 11, false, false, std::move(tooLarge));
        break;
      }
      if (ec) break;  // the client left, timed out or sent something that is not HTTP

      auto& req = parser.get();
      HttpRequest request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      request.host = header(req, http::field::host);
      request.origin = header(req, http::field::origin);
      if (req.method() == http::verb::post) {
        // A body that is not valid UTF-8 counts as empty.
        if (AdbRunner::decodeUtf8Lossy(req.body()) == req.body()) request.body = std::move(req.body());
      }

      const bool keepAlive = req.keep_alive();
      const bool head = req.method() == http::verb::head;
      HttpReply answer = handleRequest(request, context);
      co_await reply(stream, req.version(), keepAlive, head, std::move(answer));
      if (!keepAlive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context ioc{1};
  ControlContext context;
  tcp::acceptor acceptor;
};

ControlServer::ControlServer(AppState& state, ControlSettings settings)
    : impl_(std::make_unique<Impl>(state, std::move(settings))) {}

ControlServer::~ControlServer() = default;

std::optional<std::string> ControlServer::bind() {
  const auto& ep = impl_->context.settings.endpoints;
  beast::error_code ec;
  tcp::resolver resolver(impl_->ioc);
  const auto results = resolver.resolve(ep.controlHost, std::to_string(ep.controlPort),
                                        tcp::resolver::numeric_service, ec);
  if (ec) return osErrorText(ec);
  std::optional<std::string> last = "could not resolve to any address";
  for (const auto& entry : results) {
    auto& acceptor = impl_->acceptor;
    acceptor.open(entry.endpoint().protocol(), ec);
    if (!ec) closeOnExec(acceptor.native_handle());
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      impl_->context.port = acceptor.local_endpoint().port();
      return std::nullopt;
    }
    last = osErrorText(ec);
    acceptor.close(ec);
  }
  return last;
}

std::uint16_t ControlServer::port() const { return impl_->context.port; }

void ControlServer::run() {
  asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
  impl_->ioc.run();
}

void ControlServer::stop() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->ioc.stop();
  });
}

}  // namespace korvane
