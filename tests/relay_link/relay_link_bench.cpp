// Loopback figures for the relay link: opening time, round trips, one-way throughput in tunnel-
// sized messages. Not a test; run by hand: relay_link_bench [open|rtt|bulk|all] [count] [nagle]
// ("nagle" runs the client with Nagle's algorithm on, i.e. LinkOptions::noDelay = false).
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "relay/link_url.hpp"
#include "relay/relay_link.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using korvane::LinkEvent;
using korvane::RelayLink;

namespace {

// Reads the test CA's PEM file and re-encodes the first certificate in it as DER, the form the
// root source hands to the link. i2d_X509 allocates its output, which is copied into the string
// and then released with OPENSSL_free.
std::string caDer() {
  std::ifstream in(korvane::test::certPath("ca.pem"), std::ios::binary);
  const std::string pem(std::istreambuf_iterator<char>(in), {});
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts the copy and prints nearest-rank figures: with n = 2000 the median is element 1000 and p99
// is element 2000 * 99 / 100 = 1980. Needs at least one sample.
void report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  std::printf("%-28s median %8.1f us  p99 %8.1f us  (n=%zu)\n", what, samples[samples.size() / 2],
              samples[samples.size() * 99 / 100], samples.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "all";
  // Defaults to 2000. The open mode is capped at 200 openings, and bulk sends five times this many
  // messages.
  const int count = argc > 2 ? std::atoi(argv[2]) : 2000;
  // Lives for the whole of main because the server handler below captures it by reference.
  asio::ssl::context tls = korvane::test::serverTlsContext("server");

  // Echoes small messages; for "bulk" (first text message) it swallows binary messages and
  // answers with the byte count once it has seen a text "end".
  korvane::test::LoopbackServer server([&](tcp::socket s) -> asio::awaitable<void> {
    s.set_option(tcp::no_delay(true));  // measure the client, not the server's Nagle delays
    websocket::stream<beast::ssl_stream<tcp::socket>, false> ws(std::move(s), tls);
    co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await ws.async_accept(asio::use_awaitable);
    beast::flat_buffer buffer;
    std::size_t swallowed = 0;
    // Set by a text "sink" and never cleared, so from then on every message other than "end" is
    // only counted.
    bool sink = false;
    for (;;) {
      // as_tuple turns the client's close or a dropped connection into an error code, so the
      // handler ends quietly instead of throwing.
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const std::string_view text(static_cast<const char*>(buffer.cdata().data()), buffer.size());
      if (ws.got_text() && text == "sink") {
        sink = true;
      } else if (ws.got_text() && text == "end") {
        ws.text(true);
        co_await ws.async_write(asio::buffer(std::to_string(swallowed)), asio::use_awaitable);
      } else if (sink) {
        swallowed += n;
      } else {
        ws.binary(true);
        co_await ws.async_write(buffer.data(), asio::use_awaitable);
      }
      // Empties the buffer so the next message is not appended to this one.
      buffer.consume(buffer.size());
    }
  });

  korvane::LinkOptions options;
  // Nagle's algorithm is turned on only when the third argument is exactly "nagle".
  options.noDelay = !(argc > 3 && std::string(argv[3]) == "nagle");
  const std::string der = caDer();
  // The root source yields the test CA as its single DER root, with no errors.
  options.roots = [der] { return korvane::RootCertificates{{der}, {}}; };
  const std::string url =
      korvane::adbClientUrl("wss://127.0.0.1:" + std::to_string(server.port()), 5555, "bench");

  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    if (mode == "open" || mode == "all") {
      std::vector<double> samples;
      // Each timed opening covers the TCP connect and the TLS and WebSocket handshakes; the link
      // in result is dropped at the end of its iteration.
      for (int i = 0; i < std::min(count, 200); ++i) {
        const auto start = Clock::now();
        auto result = co_await RelayLink::open(url, options);
        samples.push_back(micros(Clock::now() - start));
        if (auto* error = std::get_if<std::string>(&result)) {
          std::printf("open failed: %s\n", error->c_str());
          co_return;
        }
      }
      report("open (TCP+TLS+WebSocket)", samples);
    }
    // One more link, reused by the round-trip and bulk measurements.
    auto result = co_await RelayLink::open(url, options);
    if (auto* error = std::get_if<std::string>(&result)) {
      std::printf("open failed: %s\n", error->c_str());
      co_return;
    }
    RelayLink link = std::move(std::get<RelayLink>(result));
    if (mode == "rtt" || mode == "all") {
      for (const std::size_t size : {std::size_t{64}, std::size_t{16384}}) {
        const std::string payload(size, 'r');
        std::vector<double> samples;
        for (int i = 0; i < count; ++i) {
          const auto start = Clock::now();
          co_await link.sendBinary(asio::buffer(payload));
          const LinkEvent ev = co_await link.receive();
          samples.push_back(micros(Clock::now() - start));
          // The server echoes binary messages, so any other event means the link ended; the run
          // then stops without a report.
          if (ev.kind != LinkEvent::Kind::Binary) co_return;
        }
        report(size == 64 ? "round trip 64 B" : "round trip 16 KiB", samples);
      }
    }
    if (mode == "bulk" || mode == "all") {
      const std::string payload(16384, 'b');
      // Puts the server into counting mode before the clock starts.
      co_await link.sendText("sink");
      const auto start = Clock::now();
      // Sends are awaited one after another, and the clock stops only after the server's reply to
      // "end", so the figure covers delivery. With count 2000 that is 10000 messages, 163840000
      // bytes.
      for (int i = 0; i < count * 5; ++i) co_await link.sendBinary(asio::buffer(payload));
      co_await link.sendText("end");
      const LinkEvent ev = co_await link.receive();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double bytes = 16384.0 * count * 5;
      std::printf("%-28s %8.1f MiB/s (%d messages of 16 KiB, server got %s bytes)\n",
                  "one-way 16 KiB messages", bytes / seconds / (1024 * 1024), count * 5,
                  std::string(ev.text()).c_str());
    }
  }, [](std::exception_ptr e) {
    // Rethrowing here lets an exception in the benchmark escape io.run() and end the program.
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return 0;
}
