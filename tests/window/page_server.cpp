#include "page_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvane::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct PageServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  // Mutable so the const query methods can lock it; it guards pages and seen, which both the
  // server thread and the caller's thread touch.
  mutable std::mutex mutex;
  std::map<std::string, std::string> pages;
  std::vector<SeenRequest> seen;

  // The path is the target without its query, so "/report?x=1" is matched as "/report". A target
  // that does not parse as origin form gets an empty path and ends in 404.
  http::response<http::string_body> handle(const http::request<http::string_body>& req) {
    SeenRequest r{std::string(req.method_string()), std::string(req.target()),
                  std::string(req[http::field::user_agent])};
    const auto target = boost::urls::parse_origin_form(r.target);
    const std::string path = target ? std::string(target->path()) : std::string();
    http::response<http::string_body> res{http::status::not_found, req.version()};
    res.set(http::field::cache_control, "no-store");
    // The request is logged before the lookup, so 404s and reports are recorded too; one lock
    // covers both the append and the pages read.
    std::lock_guard lock(mutex);
    seen.push_back(r);
    // Reports always get 204 with no body, even when a page was registered at "/report".
    if (path == "/report") {
      res.result(http::status::no_content);
    } else if (auto page = pages.find(path); page != pages.end()) {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = page->second;
    } else {
      res.set(http::field::content_type, "text/plain");
      res.body() = "not found";
    }
    return res;
  }

  // Each pending async callback holds a shared_ptr to the Session. It lives while a read or write
  // is queued and is freed once a callback returns without queuing another.
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket socket, Impl& server) : stream(std::move(socket)), server(server) {}
    beast::tcp_stream stream;
    Impl& server;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res;

    void read() {
      // Reset because one request object is reused for every keep-alive request; the buffer keeps
      // any bytes read past the previous message.
      req = {};
      http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        // On any read error, including the peer closing, nothing more is queued and the Session is
        // released.
        if (!ec) self->respond();
      });
    }
    void respond() {
      res = server.handle(req);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        // Without keep-alive, the sending side is half-closed so the client sees end of stream
        // after the response.
        if (!self->res.keep_alive()) {
          self->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
          return;
        }
        self->read();
      });
    }
  };

  // Re-arms itself after each accepted connection; an accept error ends the loop, and no further
  // connections are taken.
  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<Session>(std::move(socket), *this)->read();
      accept();
    });
  }
};

// With port 0 the system picks a free port, which port() reads back from the bound acceptor. The
// accept is queued before the thread starts, so run() has work and does not return at once.
PageServer::PageServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);  // throws when taken
  impl_->acceptor.listen();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// stop() makes run() return on the server thread, and join waits for that before impl_ is
// destroyed.
PageServer::~PageServer() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t PageServer::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string PageServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void PageServer::page(const std::string& path, const std::string& html) {
  std::lock_guard lock(impl_->mutex);
  impl_->pages[path] = html;
}

std::vector<SeenRequest> PageServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

// Counts by path only, so "/report?a=1" and "/report?b=2" make two hits of "/report".
std::size_t PageServer::hits(const std::string& path) const {
  std::size_t n = 0;
  for (const auto& r : requests()) {
    const auto target = boost::urls::parse_origin_form(r.target);
    if (target && target->path() == path) ++n;
  }
  return n;
}

// Walks the recorded "/report" requests in arrival order and collects every parameter named key. A
// key repeated in one query yields several values, and a key given without '=' yields "".
std::vector<std::string> PageServer::reports(const std::string& key) const {
  std::vector<std::string> values;
  for (const auto& r : requests()) {
    const auto target = boost::urls::parse_origin_form(r.target);
    if (!target || target->path() != "/report") continue;
    for (const auto& param : target->params())
      if (param.key == key) values.push_back(param.has_value ? std::string(param.value) : "");
  }
  return values;
}

std::optional<std::string> PageServer::lastReport(const std::string& key) const {
  auto values = reports(key);
  if (values.empty()) return std::nullopt;
  return values.back();
}

// Runs its own io_context on the calling thread, so the call blocks until the connect, write, read
// chain finishes or fails. The single expires_after deadline covers all three steps, and a timeout
// fails whichever step is pending.
HttpReply sendRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body, std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // 11 means HTTP/1.1; prepare_payload sets Content-Length from the body.
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::response<http::string_body> res;
  beast::flat_buffer buffer;
  std::string failedStep;
  beast::error_code failure;
  // Each step queues the next only on success, so fail runs at most once and names the step that
  // stopped the chain.
  auto fail = [&](const char* step, beast::error_code ec) {
    failedStep = step;
    failure = ec;
  };

  stream.expires_after(timeout);
  stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                       [&](beast::error_code ec) {
    if (ec) return fail("connect", ec);
    http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      if (ec) return fail("write", ec);
      http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) {
        if (ec) return fail("read", ec);
      });
    });
  });
  ioc.run();
  // An empty failedStep means the read finished. Otherwise the message reads like "GET /: connect:
  // " followed by the error text.
  if (!failedStep.empty())
    throw std::runtime_error(method + " " + target + ": " + failedStep + ": " + failure.message());
  // Any HTTP status, 404 included, is returned rather than thrown.
  return {static_cast<int>(res.result_int()), res.body()};
}

}  // namespace korvane::test
