// A hostile relay: whatever bytes it sends to a RelayLink, the link hands over whole messages,
// control events in order, or one end (End or Error), and never crashes, hangs or reads past
// what it was given.
//
// Input, first byte even: the relay answers the upgrade properly, then sends the rest as its
// WebSocket byte stream. First byte odd: the rest is the relay's whole answer to the upgrade,
// with "@ACCEPT@" replaced by the Sec-WebSocket-Accept value that matches the link's key.
// Either way the relay then ends its sending side and reads until the link goes away.
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_support.hpp"
#include "relay/relay_link.hpp"

using namespace korvane;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using korvane::fuzz::check;

namespace {

// RFC 6455 section 4.2.2: Base64 of the SHA-1 of the key and the protocol's GUID.
std::string acceptFor(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// The key of an upgrade request: the header is matched without regard to case, as HTTP asks.
std::string keyOf(const std::string& request) {
  std::string lower = request;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\nsec-websocket-key:");
  if (at == std::string::npos) return {};
  auto begin = at + 20;
  while (begin < request.size() && request[begin] == ' ') ++begin;
  return request.substr(begin, request.find("\r\n", begin) - begin);
}

// A relay that serves one connection at a time with the input it is handed.
class HostileRelay {
 public:
  HostileRelay() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    std::thread([this] { serve(); }).detach();
  }

  std::uint16_t port() const { return port_; }

  // Hands over the next connection's script; waitServed() returns once that connection is done.
  void script(std::string bytes, bool wholeAnswer) {
    std::lock_guard lock(mutex_);
    bytes_ = std::move(bytes);
    wholeAnswer_ = wholeAnswer;
    served_ = false;
  }
  bool waitServed(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, wait, [&] { return served_; });
  }

 private:
  void serve() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) continue;
      // Nothing here may wait for ever on a link that misbehaves.
      timeval limit{10, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      std::string bytes;
      bool wholeAnswer;
      {
        std::lock_guard lock(mutex_);
        bytes = bytes_;
        wholeAnswer = wholeAnswer_;
      }
      asio::streambuf request;
      asio::read_until(socket, request, "\r\n\r\n", ec);
      if (!ec) {
        const std::string text(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
        const std::string accept = acceptFor(keyOf(text));
        std::string answer;
        if (wholeAnswer) {
          answer = bytes;
          for (auto at = answer.find("@ACCEPT@"); at != std::string::npos; at = answer.find("@ACCEPT@", at))
            answer.replace(at, 8, accept);
        } else {
          answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " + accept + "\r\n\r\n" + bytes;
        }
        asio::write(socket, asio::buffer(answer), ec);
        socket.shutdown(tcp::socket::shutdown_send, ec);
        // Read what the link sends (pongs, close replies) until it goes away.
        char sink[4096];
        while (!ec) socket.read_some(asio::buffer(sink), ec);
      }
      socket.close(ec);
      std::lock_guard lock(mutex_);
      served_ = true;
      done_.notify_all();
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable done_;
  std::string bytes_;
  bool wholeAnswer_ = false;
  bool served_ = true;
};

bool validUtf8(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

asio::awaitable<void> talk(std::string url, std::string& problem) {
  auto opened = co_await RelayLink::open(url);
  if (std::holds_alternative<std::string>(opened)) {
    const auto& error = std::get<std::string>(opened);
    if (error.empty()) problem = "an opening failed without an error text";
    co_return;
  }
  RelayLink link = std::move(std::get<RelayLink>(opened));
  bool closed = false, ended = false;
  for (int events = 0; events < 100000; ++events) {
    const LinkEvent event = co_await link.receive();
    if (ended) {
      if (event.kind != LinkEvent::Kind::End) problem = "only End follows the end of a link";
      co_return;
    }
    switch (event.kind) {
      case LinkEvent::Kind::End:
      case LinkEvent::Kind::Error:
        if (event.kind == LinkEvent::Kind::Error && event.error.empty()) problem = "an error says what it is";
        ended = true;
        break;
      case LinkEvent::Kind::Close:
        closed = true;
        break;
      case LinkEvent::Kind::Text:
        if (!validUtf8(event.text())) problem = "a text message that is not UTF-8 was handed over";
        [[fallthrough]];
      case LinkEvent::Kind::Binary:
        if (closed) problem = "a message after the relay's close";
        if (event.payload.size() > RelayLink::kMaxMessage) problem = "a message above the limit";
        // Sending is part of what a tunnel does meanwhile; its outcome may be an error.
        co_await link.sendBinary(asio::buffer("x", 1));
        break;
      case LinkEvent::Kind::Ping:
      case LinkEvent::Kind::Pong:
        if (event.payload.size() > 125) problem = "a control frame above 125 bytes";
        break;
    }
    if (!problem.empty()) co_return;
  }
  problem = "the link kept delivering events from a finite input";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace asio::experimental::awaitable_operators;
  static HostileRelay* relay = new HostileRelay;
  if (size == 0) return 0;
  relay->script(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), data[0] & 1);

  asio::io_context io{1};
  std::string problem;
  bool timedOut = false;
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay->port()) +
                          "/?role=adb-client&port=20000&token=t";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Catches a link that never ends; generous, since an unoptimised sanitizer build takes
        // about 27 s for 300 000 one-byte frames (libFuzzer's own limit is 60 s an input).
        asio::steady_timer deadline(io, 50s);
        auto result = co_await (talk(url, problem) || deadline.async_wait(asio::use_awaitable));
        timedOut = result.index() == 1;
      },
      asio::detached);
  io.run();
  check(!timedOut, "the link ends once the relay has sent all it will");
  check(problem.empty(), problem);
  check(relay->waitServed(30s), "the link closes its connection when it is done");
  return 0;
}
