/*
 * Sends one HTTP/1.1 request to a loopback port and waits for the whole reply. Connect, write and
 * read are chained as nested callbacks on a private io_context, and ioc.run() returns once the
 * chain either finishes or stops at its first error. A single stream deadline covers all three
 * steps together. The stage reached is kept so that an error can say where it stopped.
 */
#include "control_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <stdexcept>

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string controlRequest(unsigned short port, const std::string& method, const std::string& target,
                           const std::string& body, std::chrono::milliseconds limit) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // The deadline is set once, so it covers connect, write and read together. When it passes, the
  // pending operation fails and its callback records the error in failure.
  stream.expires_after(limit);

  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // Asks the server to close the connection after its one reply.
  req.set(http::field::connection, "close");
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();

  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code failure;
  // Each callback advances this before starting the next step, so a message reads like "GET /x on
  // port 9000: read: ...".
  const char* step = "connect";
  stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                       [&](boost::system::error_code ec) {
    if (ec) return void(failure = ec);
    step = "write";
    http::async_write(stream, req, [&](boost::system::error_code ec, std::size_t) {
      if (ec) return void(failure = ec);
      step = "read";
      http::async_read(stream, buffer, res, [&](boost::system::error_code ec, std::size_t) {
        failure = ec;
      });
    });
  });
  // The lambdas capture locals by reference, which is sound only because run() blocks here until
  // every handler has finished.
  ioc.run();
  const std::string what = method + " " + target + " on port " + std::to_string(port);
  if (failure) throw std::runtime_error(what + ": " + step + ": " + failure.message());
  if (res.result_int() != 200)
    throw std::runtime_error(what + ": status " + std::to_string(res.result_int()));
  return res.body();
}

}  // namespace bench
