// RelayLink against small WebSocket/TLS servers on loopback, each on its own thread.
#include "relay/relay_link.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "relay/link_url.hpp"
#include "test_support.hpp"

namespace korvane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using test::LoopbackServer;
using Kind = LinkEvent::Kind;
using ServerTlsWs = websocket::stream<beast::ssl_stream<tcp::socket>, false>;
using ServerPlainWs = websocket::stream<tcp::socket, false>;

// Placed in every URL; expectNoToken checks that no error text ever contains it.
constexpr const char* kToken = "SECRET-TOKEN";
constexpr std::size_t kMiB = 1024 * 1024;

// Builds the agent URL through agentUrl with a device id containing a space and the test token;
// tests vary only host and scheme.
std::string linkUrl(unsigned short port, const std::string& host = "127.0.0.1",
                    const std::string& scheme = "wss") {
  return agentUrl(scheme + "://" + host + ":" + std::to_string(port), "R58M 12", kToken);
}

// Same PEM-to-DER steps as in the benchmark, except that when no certificate parses, size stays 0
// and the result is an empty string.
std::string derOf(const std::string& pemFile) {
  std::ifstream in(test::certPath(pemFile), std::ios::binary);
  const std::string pem(std::istreambuf_iterator<char>(in), {});
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* out = nullptr;
  const int size = cert ? i2d_X509(cert, &out) : 0;
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(size > 0 ? size : 0));
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

// Trusts the test CA only.
LinkOptions testOptions() {
  LinkOptions options;
  // The CA file is read each time the link asks for roots, not when the options are built.
  options.roots = [] {
    RootCertificates roots;
    roots.der.push_back(derOf("ca.pem"));
    return roots;
  };
  return options;
}

std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::Text: return "Text";
    case Kind::Binary: return "Binary";
    case Kind::Ping: return "Ping";
    case Kind::Pong: return "Pong";
    case Kind::Close: return "Close";
    case Kind::End: return "End";
    case Kind::Error: return "Error";
  }
  // Reached only for a value outside the listed kinds.
  return "?";
}

// "Kind", "Kind:payload" or "Error:text": one line per event, easy to compare as a sequence.
std::string describe(const LinkEvent& ev) {
  // Error events show their error text and End its name alone; every other kind prints its
  // payload, so a Close shows its reason text.
  if (ev.kind == Kind::Error) return "Error:" + ev.error;
  if (ev.kind == Kind::End) return "End";
  return kindName(ev.kind) + ":" + std::string(ev.text());
}

void expectNoToken(const std::string& text) {
  // On failure the whole error text is printed, so the leak is visible in the log.
  EXPECT_EQ(text.find(kToken), std::string::npos) << "token leaked into: " << text;
}

// Runs `body` on a fresh io_context on this thread until it finishes (at most a minute).
template <class F>
void runClient(F body) {
  // Each call gets its own io_context, so client code runs on the test thread, apart from the
  // server's thread.
  asio::io_context io;
  bool finished = false;
  std::exception_ptr error;
  // The completion handler records that the coroutine finished and keeps any exception for the
  // test thread.
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    finished = true;
    error = e;
  });
  // run_for returns as soon as no work is left, normally when the coroutine is done; after a
  // minute it returns anyway, leaving finished false.
  io.run_for(std::chrono::seconds(60));
  // An ASSERT in a void helper returns only from runClient; the test is then marked failed without
  // rethrowing.
  ASSERT_TRUE(finished) << "the client coroutine did not finish";
  // Exceptions from openOk or the body reach the test thread here, where gtest reports them.
  if (error) std::rethrow_exception(error);
}

// Turns an opening failure into an exception, so tests can use the link in straight-line code;
// runClient rethrows it.
asio::awaitable<RelayLink> openOk(std::string url, LinkOptions options = testOptions()) {
  auto result = co_await RelayLink::open(std::move(url), std::move(options));
  if (auto* error = std::get_if<std::string>(&result))
    throw std::runtime_error("opening failed: " + *error);
  co_return std::move(std::get<RelayLink>(result));
}

asio::awaitable<std::string> openError(std::string url, LinkOptions options = testOptions()) {
  auto result = co_await RelayLink::open(std::move(url), std::move(options));
  // A successful opening yields a marker text, so an error comparison fails readably instead of
  // throwing.
  if (std::holds_alternative<RelayLink>(result)) co_return "<opened>";
  co_return std::get<std::string>(result);
}

// Yields to the io_context until `done` holds (the deadline only guards against a hang).
asio::awaitable<bool> settle(const std::function<bool()>& done) {
  // A timer wait, not a busy loop, hands the thread back to the link's own operations between
  // checks, which come every 5 ms.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    // After 20 seconds it returns false, which the caller's EXPECT_TRUE reports instead of
    // hanging.
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(use_awaitable);
  }
  co_return true;
}

// What the server side saw, written on the server thread and read on the test thread.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until at least `count` lines are there (generous deadline) and returns them.
  std::vector<std::string> await(std::size_t count) const {
    // The predicate goes through lines(), which takes the mutex on each check; the lines are read
    // again afterwards, so there may be more than count of them.
    test::waitFor([&] { return lines().size() >= count; }, std::chrono::seconds(20));
    return lines();
  }

 private:
  // mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Header fields keep their order and any duplicates, so a test can compare exactly what the link
// sent.
struct UpgradeRequest {
  std::string method;
  std::string target;
  unsigned version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Server side: TLS handshake, read the upgrade request, accept it.
asio::awaitable<std::unique_ptr<ServerTlsWs>> acceptTls(tcp::socket socket, ssl::context& tls,
                                                        UpgradeRequest* seen = nullptr) {
  auto ws = std::make_unique<ServerTlsWs>(std::move(socket), tls);
  co_await ws->next_layer().async_handshake(ssl::stream_base::server, use_awaitable);
  beast::flat_buffer buffer;
  http::request<http::empty_body> req;
  // Reading the request by hand, before async_accept(req), lets the test record method, target,
  // version and headers as sent; accept then answers this same request instead of reading another.
  co_await http::async_read(ws->next_layer(), buffer, req, use_awaitable);
  if (seen) {
    seen->method = std::string(req.method_string());
    seen->target = std::string(req.target());
    seen->version = req.version();
    for (const auto& field : req)
      seen->fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  co_await ws->async_accept(req, use_awaitable);
  co_return ws;
}

// Server side: echoes every message with its type until the connection ends.
template <class Ws>
asio::awaitable<void> echo(Ws& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    // Any read or write error, including the client's close, ends the echo without throwing.
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
    if (ec) co_return;
    // Mirrors the type of the message just read, so text comes back as text and binary as binary.
    ws.text(ws.got_text());
    auto [wec, wn] = co_await ws.async_write(buffer.data(), asio::as_tuple(use_awaitable));
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
}

// Server side: waits until the server is torn down, holding what it was given.
asio::awaitable<void> idle() {
  // A one-hour wait outlasts any test, so the stream in the caller's frame stays open until the
  // server is torn down.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::as_tuple(use_awaitable));
}

// Server side: reads until the client closes, then notes how many bytes came.
asio::awaitable<void> countBytesUntilClose(tcp::socket socket, Journal& journal) {
  // n is added even for the read that reports the error; one line is written, at end of stream or
  // another error. "bytes=0 eof" means the client closed without sending a byte.
  std::size_t total = 0;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable));
    total += n;
    if (ec) {
      journal.add("bytes=" + std::to_string(total) + (ec == asio::error::eof ? " eof" : " " + ec.message()));
      co_return;
    }
  }
}

class RelayLinkTest : public ::testing::Test {
 protected:
  void serve(LoopbackServer::Handler handler) {
    server_ = std::make_unique<LoopbackServer>(std::move(handler));
  }
  unsigned short port() const { return server_->port(); }
  // Joins the server thread at the end of each test, so no handler is still running once the test
  // is over.
  void TearDown() override { server_.reset(); }

  // One server context shared by all connections of a test; cases that need other TLS settings
  // build their own.
  ssl::context tls_ = test::serverTlsContext("server");
  Journal journal_;
  // Declared last, so it is also destroyed before the tls_ and journal_ its handlers use.
  std::unique_ptr<LoopbackServer> server_;
};

// ---- Opening and exchanging ------------------------------------------------------------------

TEST_F(RelayLinkTest, ExchangesTextAndBinaryBothWaysByNameAndAddress) {
  serve([this](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await acceptTls(std::move(s), tls_);
    co_await echo(*ws);
  });
  // Both an IP literal and a name the link must resolve; the server echoes on every connection.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    runClient([&]() -> asio::awaitable<void> {
      RelayLink link = co_await openOk(linkUrl(port(), host));
      // A non-ASCII UTF-8 sequence in a text message must come back byte for byte.
      EXPECT_EQ(co_await link.sendText("{\"type\":\"register\",\"model\":\"\xE4\xB8\xAD\"}"), std::nullopt);
      auto ev = co_await link.receive();
      EXPECT_EQ(describe(ev), "Text:{\"type\":\"register\",\"model\":\"\xE4\xB8\xAD\"}");

      std::string bytes(40000, '\0');
      // i * 7 wraps through all 256 byte values, so corrupted or reordered bytes show up in the
      // comparison.
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
      EXPECT_EQ(co_await link.sendBinary(asio::buffer(bytes)), std::nullopt);
      ev = co_await link.receive();
      EXPECT_EQ(ev.kind, Kind::Binary);
      EXPECT_EQ(std::string(ev.text()), bytes);

      // An empty binary message is still a message: it must come back as a Binary event with no
      // payload.
      EXPECT_EQ(co_await link.sendBinary(asio::const_buffer()), std::nullopt);
      ev = co_await link.receive();
      EXPECT_EQ(ev.kind, Kind::Binary);
      EXPECT_TRUE(ev.payload.empty());

      // Larger than a TLS record and than the link's write buffer: goes out in pieces.
      std::string large(5 * kMiB + 3, '\0');
      // 5 MiB + 3 = 5242883 bytes with a 253-byte period, so a repeated or skipped piece changes
      // the bytes at that point.
      for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 253);
      EXPECT_EQ(co_await link.sendBinary(asio::buffer(large)), std::nullopt);
      ev = co_await link.receive();
      EXPECT_EQ(ev.kind, Kind::Binary);
      // EXPECT_TRUE instead of EXPECT_EQ keeps gtest from printing two 5 MiB strings on failure.
      EXPECT_TRUE(std::string(ev.text()) == large) << "size " << ev.payload.size();
    });
  }
}

TEST_F(RelayLinkTest, OpensAnIpv6Literal) {
  std::unique_ptr<LoopbackServer> server;
  // Binding to ::1 throws when the host has no IPv6 loopback; the test is then skipped, not
  // failed.
  try {
    server = std::make_unique<LoopbackServer>(
        [this](tcp::socket s) -> asio::awaitable<void> {
          UpgradeRequest req;
          auto ws = co_await acceptTls(std::move(s), tls_, &req);
          // Records the first header the link sent, which the check below expects to be Host.
          journal_.add("Host: " + (req.fields.empty() ? std::string() : req.fields[0].second));
          co_await echo(*ws);
        },
        "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  const std::string base = "wss://[::1]:" + std::to_string(server->port());
  runClient([&]() -> asio::awaitable<void> {
    RelayLink link = co_await openOk(agentUrl(base, "d", kToken));  // checked against IP:::1
    EXPECT_EQ(co_await link.sendText("six"), std::nullopt);
    EXPECT_EQ(describe(co_await link.receive()), "Text:six");
  });
  // The Host header keeps the brackets around the IPv6 address, followed by the port.
  EXPECT_EQ(journal_.lines(), std::vector<std::string>{"Host: [::1]:" + std::to_string(server->port())});
}

struct HelloCase {
  const char* name;
  const char* host;
  bool tls12Only;       // the relay offers at most TLS 1.2
  std::string version;  // what gets negotiated
  std::string sni;      // the server name the relay sees
};

class RelayLinkHelloTest : public RelayLinkTest, public ::testing::WithParamInterface<HelloCase> {};

TEST_P(RelayLinkHelloTest, TlsAsTheRelaySeesIt) {
  const HelloCase c = GetParam();
  ssl::context tls = test::serverTlsContext("server");
  // Caps the server at TLS 1.2, so the case checks that the link still accepts that version.
  if (c.tls12Only) SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
  // Ask for a client certificate without requiring one: the link must not send any.
  tls.set_verify_mode(ssl::verify_peer);
  // Accepts any certificate or none, so the handshake succeeds either way and only the journal
  // shows whether one was sent.
  tls.set_verify_callback([](bool, ssl::verify_context&) { return true; });
  serve([&](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await acceptTls(std::move(s), tls);
    // Records the negotiated version, the SNI name (empty when none was sent), whether a client
    // certificate came, and the ALPN length, where 0 means no protocol was agreed.
    SSL* native = ws->next_layer().native_handle();
    const char* sni = SSL_get_servername(native, TLSEXT_NAMETYPE_host_name);
    // get1 returns a new reference, released by X509_free below, which also accepts null.
    X509* peer = SSL_get1_peer_certificate(native);
    const unsigned char* alpn = nullptr;
    unsigned alpnLength = 0;
    SSL_get0_alpn_selected(native, &alpn, &alpnLength);
    journal_.add(std::string(SSL_get_version(native)) + " sni=" + (sni ? sni : "") +
                 " client-cert=" + (peer ? "yes" : "no") + " alpn=" + std::to_string(alpnLength));
    X509_free(peer);
    co_await echo(*ws);
  });
  runClient([&]() -> asio::awaitable<void> {
    RelayLink link = co_await openOk(linkUrl(port(), c.host));
    EXPECT_EQ(co_await link.sendText("hello"), std::nullopt);
    EXPECT_EQ(describe(co_await link.receive()), "Text:hello");
  });
  EXPECT_EQ(journal_.lines(), std::vector<std::string>{c.version + " sni=" + c.sni +
                                                       " client-cert=no alpn=0"});
}

// Connecting to an address must send no SNI, so that case expects an empty name; both name cases
// expect "localhost".
INSTANTIATE_TEST_SUITE_P(
    Hellos, RelayLinkHelloTest,
    ::testing::Values(HelloCase{"NamePrefersTls13", "localhost", false, "TLSv1.3", "localhost"},
                      HelloCase{"NameAcceptsTls12", "localhost", true, "TLSv1.2", "localhost"},
                      HelloCase{"AddressSendsNoSni", "127.0.0.1", false, "TLSv1.3", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayLinkTest, ReassemblesFragmentedMessages) {
  const std::string big = [] {
    std::string s(kMiB + 123, '\0');
    // A 251-byte period keeps neighbouring 4 KiB frames from carrying identical bytes.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
    return s;
  }();
  serve([&](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await acceptTls(std::move(s), tls_);
    ws->binary(true);
    ws->auto_fragment(true);
    // With auto_fragment on, this buffer size bounds each frame, so 1 MiB + 123 bytes goes out as
    // roughly 257 frames.
    ws->write_buffer_bytes(4096);  // many 4 KiB frames
    co_await ws->async_write(asio::buffer(big), use_awaitable);
    ws->auto_fragment(false);
    ws->text(true);
    // The text message is written by hand as three frames, the middle one empty; the link must
    // join them into "Hello".
    co_await ws->async_write_some(false, asio::buffer(std::string_view("Hel")), use_awaitable);
    co_await ws->async_write_some(false, asio::const_buffer(), use_awaitable);
    co_await ws->async_write_some(true, asio::buffer(std::string_view("lo")), use_awaitable);
    // Keeps the connection open so the client reads both messages before anything ends.
    co_await idle();
  });
  runClient([&]() -> asio::awaitable<void> {
    RelayLink link = co_await openOk(linkUrl(port()));
    auto ev = co_await link.receive();
    EXPECT_EQ(ev.kind, Kind::Binary);
    EXPECT_TRUE(std::string(ev.text()) == big) << "size " << ev.payload.size();
    EXPECT_EQ(describe(co_await link.receive()), "Text:Hello");
  });
}

TEST_F(RelayLinkTest, SendsExactlyTheUpgradeRequestHeaders) {
  std::mutex mutex;
  std::vector<UpgradeRequest> seen;
  serve([&](tcp::socket s) -> asio::awaitable<void> {
    UpgradeRequest req;
    auto ws = co_await acceptTls(std::move(s), tls_, &req);
    {
      std::lock_guard lock(mutex);
      seen.push_back(req);
    }
    co_await echo(*ws);
  });
  // The values contain a space, a slash, an ampersand and an equals sign; the expected target
  // below shows each one percent-encoded.
  const std::string url = adbAgentUrl("wss://localhost:" + std::to_string(port()), "R58M 12",
                                      "conn/1", "a&b=c");
  runClient([&]() -> asio::awaitable<void> {
    // Two openings: each must send the same fixed headers, but with a different key.
    for (int i = 0; i < 2; ++i) {
      RelayLink link = co_await openOk(url);
      EXPECT_EQ(co_await link.sendText("x"), std::nullopt);
      EXPECT_EQ(describe(co_await link.receive()), "Text:x");
    }
  });
  // Each entry was pushed before its echo, so both are in place once runClient returns; the lock
  // matches the server thread's writes.
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.version, 11u);
    EXPECT_EQ(req.target, "/?role=adb-agent&deviceId=R58M%2012&connId=conn%2F1&token=a%26b%3Dc");
    // Exactly five headers in this order, so the link adds nothing else, such as extension offers.
    ASSERT_EQ(req.fields.size(), 5u);
    const std::vector<std::string> names = {req.fields[0].first, req.fields[1].first,
                                            req.fields[2].first, req.fields[3].first,
                                            req.fields[4].first};
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade",
                                               "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
    EXPECT_EQ(req.fields[0].second, "localhost:" + std::to_string(port()));
    EXPECT_EQ(req.fields[1].second, "Upgrade");
    EXPECT_EQ(req.fields[2].second, "websocket");
    EXPECT_EQ(req.fields[3].second, "13");
    // 16 random bytes in Base64.
    EXPECT_EQ(req.fields[4].second.size(), 24u);
    EXPECT_EQ(req.fields[4].second.substr(22), "==");
  }
  // Equal keys across two openings would show the key is not fresh per connection.
  EXPECT_NE(seen[0].fields[4].second, seen[1].fields[4].second);
}

TEST_F(RelayLinkTest, SendsAndReceivesAtTheSameTime) {
  serve([this](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await acceptTls(std::move(s), tls_);
    co_await echo(*ws);
  });
  runClient([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    RelayLink link = co_await openOk(linkUrl(port()));
    constexpr int kCount = 150;
    auto message = [](int i) {
      // Sizes run from 0 to 89999 bytes: i = 0 gives an empty message and i = 10 gives 99730 %
      // 90000 = 9730 bytes; contents depend on i, so a message matched with the wrong index fails.
      std::string s(static_cast<std::size_t>((i * 9973) % 90000), '\0');
      for (std::size_t j = 0; j < s.size(); ++j) s[j] = static_cast<char>(i + j);
      return s;
    };
    int sent = 0;
    int matched = 0;
    auto sender = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCount; ++i) {
        const std::string m = message(i);
        // A non-empty result is an error text; the sender stops and sent falls short.
        if (co_await link.sendBinary(asio::buffer(m))) co_return;
        ++sent;
      }
    };
    auto receiver = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kCount; ++i) {
        auto ev = co_await link.receive();
        // Any non-binary event means the link ended early, and matched then falls short.
        if (ev.kind != Kind::Binary) co_return;
        if (std::string(ev.text()) == message(i)) ++matched;
      }
    };
    // The && operator runs both coroutines at once and waits for both, so a send and a receive are
    // outstanding together on one link.
    co_await (sender() && receiver());
    EXPECT_EQ(sent, kCount);
    EXPECT_EQ(matched, kCount);
  });
}

TEST_F(RelayLinkTest, PlainWebSocketUrlSkipsTls) {
  serve([](tcp::socket s) -> asio::awaitable<void> {
    // The upgrade is accepted straight on the TCP socket, with no TLS layer.
    ServerPlainWs ws(std::move(s));
    co_await ws.async_accept(use_awaitable);
    co_await echo(ws);
  });
  runClient([&]() -> asio::awaitable<void> {
    LinkOptions noRoots;
    noRoots.roots = [] { return RootCertificates{}; };  // not needed without TLS
    RelayLink link = co_await openOk(linkUrl(port(), "127.0.0.1", "ws"), noRoots);
    EXPECT_EQ(co_await link.sendText("plain"), std::nullopt);
    EXPECT_EQ(describe(co_await link.receive()), "Text:plain");
  });
}

TEST_F(RelayLinkTest, DefaultOptionsTrustSslCertFile) {
  serve([this](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await acceptTls(std::move(s), tls_);
    co_await echo(*ws);
  });
  // Saves the caller's SSL_CERT_FILE so it can be restored after the test.
  const char* old = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("SSL_CERT_FILE", test::certPath("ca.pem").c_str(), 1);
  runClient([&]() -> asio::awaitable<void> {
    // Default options: the test passes only if the link trusts the CA named by SSL_CERT_FILE.
    RelayLink link = co_await openOk(linkUrl(port()), LinkOptions{});
    EXPECT_EQ(co_await link.sendText("system roots"), std::nullopt);
    EXPECT_EQ(describe(co_await link.receive()), "Text:system roots");
  });
  // Restores the earlier value, or removes the variable if there was none.
  if (saved) ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  else ::unsetenv("SSL_CERT_FILE");
}

TEST_F(RelayLinkTest, MoveKeepsTheLinkAndMoveAssignmentClosesTheOldOne) {
  serve([this](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await acceptTls(std::move(s), tls_);
    co_await echo(*ws);
    // Written once echo returns, that is, when this connection ends.
    journal_.add("connection ended");
  });
  runClient([&]() -> asio::awaitable<void> {
    RelayLink first = co_await openOk(linkUrl(port()));
    RelayLink second = co_await openOk(linkUrl(port()));
    RelayLink moved(std::move(second));
    EXPECT_EQ(co_await moved.sendText("moved"), std::nullopt);
    EXPECT_EQ(describe(co_await moved.receive()), "Text:moved");
    // No connection has ended yet: both links are still open.
    EXPECT_EQ(journal_.lines().size(), 0u);
    first = std::move(moved);  // the first connection is closed here
    EXPECT_EQ(co_await first.sendText("still"), std::nullopt);
    EXPECT_EQ(describe(co_await first.receive()), "Text:still");
    // Exactly one line: only the connection first held ends, while the moved link keeps echoing.
    EXPECT_TRUE(co_await settle([&] { return journal_.lines().size() == 1; }));
    // The moved-from object behaves as an ended link.
    EXPECT_EQ(describe(co_await second.receive()), "End");
    EXPECT_EQ(co_await second.sendText("x"), std::optional<std::string>("Trying to work with closed connection"));
  });
}

// ---- Control frames and the end of a link ----------------------------------------------------

TEST_F(RelayLinkTest, PingsAndPongsAreHandedOverInOrderAndPingsAnswered) {
  serve([this](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await acceptTls(std::move(s), tls_);
    // Runs for the pongs that arrive while the server's read below is in progress.
    ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) journal_.add("pong:" + std::string(payload));
    });
    co_await ws->async_ping(websocket::ping_data("are-you-there"), use_awaitable);
    // An unasked pong must be handed over but not answered.
    co_await ws->async_pong(websocket::ping_data("unasked"), use_awaitable);
    // An empty ping must be answered with an empty pong.
    co_await ws->async_ping(websocket::ping_data(""), use_awaitable);
    co_await ws->async_write(asio::buffer(std::string_view("after")), use_awaitable);
    beast::flat_buffer buffer;
    // This read processes the client's pongs first, running the callback for each, then returns
    // the client's "done".
    co_await ws->async_read(buffer, use_awaitable);
    journal_.add("read:" + beast::buffers_to_string(buffer.data()));
    co_await idle();
  });
  runClient([&]() -> asio::awaitable<void> {
    RelayLink link = co_await openOk(linkUrl(port()));
    std::vector<std::string> events;
    for (int i = 0; i < 4; ++i) events.push_back(describe(co_await link.receive()));
    EXPECT_EQ(events, (std::vector<std::string>{"Ping:are-you-there", "Pong:unasked", "Ping:",
                                                "Text:after"}));
    EXPECT_EQ(co_await link.sendText("done"), std::nullopt);
  });
  // One pong per ping and none for the unasked pong, then the client's message.
  EXPECT_EQ(journal_.await(3),
            (std::vector<std::string>{"pong:are-you-there", "pong:", "read:done"}));
}

TEST_F(RelayLinkTest, AFloodOfPingsIsAnsweredButOnlyPartlyHandedOver) {
  std::atomic<int> pongs{0};
  serve([&](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await acceptTls(std::move(s), tls_);
    ws->control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    // All 1000 pings are written before the single data message.
    for (int i = 0; i < 1000; ++i)
      co_await ws->async_ping(websocket::ping_data(std::to_string(i)), use_awaitable);
    co_await ws->async_write(asio::buffer(std::string_view("after")), use_awaitable);
    beast::flat_buffer buffer;
    co_await ws->async_read(buffer, use_awaitable);  // reads the pongs, then the client's "done"
    journal_.add("pongs=" + std::to_string(pongs.load()));
    co_await idle();
  });
  runClient([&]() -> asio::awaitable<void> {
    RelayLink link = co_await openOk(linkUrl(port()));
    std::vector<std::string> events;
    for (;;) {
      auto ev = co_await link.receive();
      events.push_back(describe(ev));
      if (ev.kind != Kind::Ping) break;
    }
    // 64 pings in order (0 to 63) plus the text that followed; the rest were answered but not
    // handed over as events.
    EXPECT_EQ(events.size(), 65u);
    if (events.size() != 65u) co_return;
    EXPECT_EQ(events[0], "Ping:0");
    EXPECT_EQ(events[63], "Ping:63");
    EXPECT_EQ(events[64], "Text:after");
    EXPECT_EQ(co_await link.sendText("done"), std::nullopt);
  });
  // All 1000 pings got a pong, although only 64 became events.
  EXPECT_EQ(journal_.await(1), std::vector<std::string>{"pongs=1000"});
}

struct CloseCase {
  const char* name;
  websocket::close_reason reason;
  std::string note;     // LinkEvent::error of the Close
  std::string payload;  // its payload
  unsigned echoed;      // the code the relay gets back
};

class RelayLinkCloseTest : public RelayLinkTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(RelayLinkCloseTest, CloseIsAnsweredHandedOverThenEnd) {
  const CloseCase c = GetParam();
  serve([&](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await acceptTls(std::move(s), tls_);
    // async_close sends the close frame and waits for the client's answer; reason() then holds the
    // code the client sent back.
    auto [ec] = co_await ws->async_close(c.reason, asio::as_tuple(use_awaitable));
    journal_.add("close:" + (ec ? ec.message() : std::string("ok")) + " echoed " +
                 std::to_string(static_cast<unsigned>(ws->reason().code)));
  });
  runClient([&]() -> asio::awaitable<void> {
    RelayLink link = co_await openOk(linkUrl(port()));
    auto ev = co_await link.receive();
    EXPECT_EQ(ev.kind, Kind::Close);
    EXPECT_EQ(ev.error, c.note);
    EXPECT_EQ(std::string(ev.text()), c.payload);
    // End repeats: every receive after the end returns End again.
    EXPECT_EQ(describe(co_await link.receive()), "End");
    EXPECT_EQ(describe(co_await link.receive()), "End");
    // After the relay closes, sending fails with this text, not the one a dropped or locally
    // closed link gives.
    EXPECT_EQ(co_await link.sendText("late"), std::optional<std::string>("Connection closed normally"));
  });
  EXPECT_EQ(journal_.await(1), (std::vector<std::string>{"close:ok echoed " + std::to_string(c.echoed)}));
}

// A close with no code gives an empty note and payload, and the link still answers with 1000; a
// code alone gives a note with just the number.
INSTANTIATE_TEST_SUITE_P(
    Reasons, RelayLinkCloseTest,
    ::testing::Values(CloseCase{"NormalWithReason", websocket::close_reason(websocket::close_code::normal, "bye"), "1000 bye", "bye", 1000},
                      CloseCase{"CodeOnly", websocket::close_reason(static_cast<websocket::close_code>(4001)), "4001", "", 4001},
                      CloseCase{"NoCode", websocket::close_reason(websocket::close_code::none), "", "", 1000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayLinkTest, RelayDroppingTheConnectionIsAnErrorThenEnd) {
  serve([this](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await acceptTls(std::move(s), tls_);
    co_await ws->async_write(asio::buffer(std::string_view("hi")), use_awaitable);
    // Closing the TCP socket beneath the TLS and WebSocket layers ends the connection with no
    // close frame.
    beast::get_lowest_layer(*ws).close();
  });
  runClient([&]() -> asio::awaitable<void> {
    RelayLink link = co_await openOk(linkUrl(port()));
    EXPECT_EQ(describe(co_await link.receive()), "Text:hi");
    // The message sent before the drop arrives first; the drop shows as one Error, then End.
    EXPECT_EQ(describe(co_await link.receive()),
              "Error:WebSocket protocol error: Connection reset without closing handshake");
    EXPECT_EQ(describe(co_await link.receive()), "End");
    EXPECT_EQ(co_await link.sendText("x"), std::optional<std::string>("Trying to work with closed connection"));
  });
}

TEST_F(RelayLinkTest, CloseWhileReceivingEndsTheReceiveQuietly) {
  serve([this](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await acceptTls(std::move(s), tls_);
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(use_awaitable));
    // Tells a received close frame apart from a plain end of the connection and from an actual
    // message.
    journal_.add(ec == websocket::error::closed ? "server got a close frame"
                 : ec                               ? "server read ended"
                                                    : "server got a message");
  });
  runClient([&]() -> asio::awaitable<void> {
    RelayLink link = co_await openOk(linkUrl(port()));
    std::optional<std::string> got;
    // receive runs in its own coroutine on the link's executor, so this coroutine can call close
    // while it is pending.
    asio::co_spawn(
        link.executor(), [&]() -> asio::awaitable<void> { got = describe(co_await link.receive()); },
        asio::detached);
    auto ex = co_await asio::this_coro::executor;
    // got still being empty afterwards shows the receive is waiting, not finished.
    for (int i = 0; i < 5; ++i) co_await asio::post(ex, use_awaitable);  // let it start reading
    EXPECT_FALSE(got.has_value());
    // The pending receive must end with End, not Error, when the link is closed from outside it.
    link.close();
    EXPECT_TRUE(co_await settle([&] { return got.has_value(); }));
    EXPECT_EQ(got, "End");
    EXPECT_EQ(describe(co_await link.receive()), "End");
    EXPECT_EQ(co_await link.sendText("x"), std::optional<std::string>("Trying to work with closed connection"));
  });
  // The relay sees the connection end without a close frame.
  EXPECT_EQ(journal_.await(1), std::vector<std::string>{"server read ended"});
}

TEST_F(RelayLinkTest, DestroyingTheLinkWithOperationsPendingIsSafe) {
  serve([this](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await acceptTls(std::move(s), tls_);
    co_await idle();  // never reads: the client's big send stalls
  });
  runClient([&]() -> asio::awaitable<void> {
    auto link = std::make_unique<RelayLink>(co_await openOk(linkUrl(port())));
    std::optional<std::string> received;
    // Nested optional: the outer one says the send finished, the inner one is its result, empty on
    // success.
    std::optional<std::optional<std::string>> sent;
    // 48 MiB is far more than socket buffers take from a peer that never reads, so the send is
    // still pending when the link goes.
    const std::string big(48 * kMiB, 'x');
    auto ex = co_await asio::this_coro::executor;
    // Each coroutine holds a reference to the link object itself, which is destroyed underneath
    // them.
    asio::co_spawn(ex, [&, &l = *link]() -> asio::awaitable<void> {
      received = describe(co_await l.receive());
    }, asio::detached);
    asio::co_spawn(ex, [&, &l = *link]() -> asio::awaitable<void> {
      sent = co_await l.sendBinary(asio::buffer(big));
    }, asio::detached);
    for (int i = 0; i < 5; ++i) co_await asio::post(ex, use_awaitable);
    EXPECT_FALSE(received.has_value());
    EXPECT_FALSE(sent.has_value());
    // Destroyed while both operations wait: each must still finish, with End and the
    // closed-connection text.
    link.reset();
    EXPECT_TRUE(co_await settle([&] { return received.has_value() && sent.has_value(); }));
    EXPECT_EQ(received, "End");
    EXPECT_EQ(sent, std::optional<std::string>("Trying to work with closed connection"));
  });
}

// ---- Limits and hostile relays ---------------------------------------------------------------

struct LimitCase {
  const char* name;
  std::vector<std::size_t> frames;  // sizes of the frames of one binary message
  std::string error;                // empty: the message arrives whole
};

class RelayLinkLimitTest : public RelayLinkTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(RelayLinkLimitTest, EnforcesMessageAndFrameLimits) {
  const LimitCase c = GetParam();
  serve([&](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await acceptTls(std::move(s), tls_);
    ws->binary(true);
    // With auto_fragment off, each async_write_some below is exactly one frame, the last one
    // marked final.
    ws->auto_fragment(false);
    std::string chunk;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      // Frame i is filled with 'a' + i, so the client can check each frame's slice of the message.
      chunk.assign(c.frames[i], static_cast<char>('a' + i));
      auto [ec, n] = co_await ws->async_write_some(i + 1 == c.frames.size(), asio::buffer(chunk),
                                                   asio::as_tuple(use_awaitable));
      // Stops writing once the client has dropped the connection over a limit.
      if (ec) break;
    }
    beast::flat_buffer buffer;
    // Gets the client's "ok" in the accepted cases, or sees the connection end.
    auto [ec, n] = co_await ws->async_read(buffer, asio::as_tuple(use_awaitable));
    journal_.add(ec ? "connection ended" : "got " + beast::buffers_to_string(buffer.data()));
  });
  runClient([&]() -> asio::awaitable<void> {
    RelayLink link = co_await openOk(linkUrl(port()));
    auto ev = co_await link.receive();
    if (c.error.empty()) {
      EXPECT_EQ(ev.kind, Kind::Binary) << ev.error;
      if (ev.kind != Kind::Binary) co_return;
      std::size_t offset = 0;
      bool intact = true;
      // Walks the payload frame by frame, comparing each slice with the letter its frame used.
      for (std::size_t i = 0; i < c.frames.size(); ++i) {
        intact = intact && std::string_view(ev.payload.data() + offset, c.frames[i]) ==
                               std::string(c.frames[i], static_cast<char>('a' + i));
        offset += c.frames[i];
      }
      EXPECT_EQ(ev.payload.size(), offset);
      EXPECT_TRUE(intact);
      EXPECT_EQ(co_await link.sendText("ok"), std::nullopt);
    } else {
      EXPECT_EQ(describe(ev), "Error:" + c.error);
      EXPECT_EQ(describe(co_await link.receive()), "End");
      EXPECT_EQ(co_await link.sendText("x"), std::optional<std::string>("Trying to work with closed connection"));
    }
  });
  // Over a limit the link ends: the relay sees its connection go.
  EXPECT_EQ(journal_.await(1), std::vector<std::string>{c.error.empty() ? "got ok" : "connection ended"});
}

// 16 MiB (16777216 bytes) is the largest frame taken and four such frames (67108864 bytes) the
// largest message; one byte more fails either. 65 frames of 1 MiB reach 68157440 bytes, over the
// message limit though each frame is small.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RelayLinkLimitTest,
    ::testing::Values(
        LimitCase{"LargestFrame", {16 * kMiB}, ""},
        LimitCase{"FrameOneTooLong", {16 * kMiB + 1}, "Space limit exceeded: Message too long: 16777217 > 16777216"},
        LimitCase{"LargestMessage", {16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB}, ""},
        LimitCase{"MessageOneTooLong", {16 * kMiB, 16 * kMiB, 16 * kMiB, 16 * kMiB, 1},
                  "Space limit exceeded: Message too long: 67108865 > 67108864"},
        LimitCase{"ManySmallFramesTooLong", std::vector<std::size_t>(65, kMiB),
                  "Space limit exceeded: Message too long: 68157440 > 67108864"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RawCase {
  const char* name;
  std::string bytes;  // written raw after the upgrade, as the relay's frames
  std::string error;  // exact text, or a prefix ending in ": "
};

class RelayLinkRawFrameTest : public RelayLinkTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RelayLinkRawFrameTest, RejectsBrokenFrames) {
  const RawCase c = GetParam();
  serve([&](tcp::socket s) -> asio::awaitable<void> {
    auto ws = co_await acceptTls(std::move(s), tls_);
    // Bytes go straight to the TLS stream, past the WebSocket layer, so they can break the
    // protocol.
    co_await asio::async_write(ws->next_layer(), asio::buffer(c.bytes), use_awaitable);
    co_await idle();
  });
  runClient([&]() -> asio::awaitable<void> {
    RelayLink link = co_await openOk(linkUrl(port()));
    auto ev = co_await link.receive();
    EXPECT_EQ(ev.kind, Kind::Error) << describe(ev);
    // An expected text ending in ": " is matched as a prefix, since the detail after it is not
    // fixed by the test.
    if (c.error.ends_with(": ")) EXPECT_TRUE(ev.error.starts_with(c.error)) << ev.error;
    else EXPECT_EQ(ev.error, c.error);
    EXPECT_EQ(describe(co_await link.receive()), "End");
  });
}

// Joins the listed byte values, then appends padding filler bytes so a declared length has data
// behind it.
std::string bytes(std::initializer_list<int> values, std::size_t padding = 0) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s + std::string(padding, 'p');
}

// Each case sends one broken frame; the link must report a single Error, then End.
INSTANTIATE_TEST_SUITE_P(
    Frames, RelayLinkRawFrameTest,
    ::testing::Values(
        RawCase{"HugeLength", bytes({0x82, 0x7F, 0x40, 0, 0, 0, 0, 0, 0, 0}, 100),
                "Space limit exceeded: Message too long: 4611686018427387904 > 16777216"},
        RawCase{"InvalidUtf8", bytes({0x81, 0x02, 0xC3, 0x28}), "UTF-8 encoding error"},
        RawCase{"InvalidUtf8AcrossFragments", bytes({0x01, 0x01, 0xE4, 0x80, 0x01, 0x41}), "UTF-8 encoding error"},
        RawCase{"ReservedOpcode", bytes({0x83, 0x00}), "WebSocket protocol error: "},
        RawCase{"ReservedBits", bytes({0xC2, 0x00}), "WebSocket protocol error: "},
        RawCase{"MaskedFromServer", bytes({0x82, 0x81, 1, 2, 3, 4, 5}), "WebSocket protocol error: "},
        RawCase{"FragmentedPing", bytes({0x09, 0x00}), "WebSocket protocol error: "},
        RawCase{"LongPing", bytes({0x89, 0x7E, 0x00, 0x80}, 128), "WebSocket protocol error: "},
        RawCase{"ContinuationFirst", bytes({0x80, 0x01, 0x41}), "WebSocket protocol error: "},
        RawCase{"BadCloseCode", bytes({0x88, 0x02, 0x03, 0xE7}), "WebSocket protocol error: "}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Opening failures ------------------------------------------------------------------------

struct ResponseCase {
  const char* name;
  std::string response;  // raw bytes the relay answers the upgrade with; empty: hang up
  std::string error;     // exact, or a prefix ending in ": "
};

class RelayLinkUpgradeTest : public RelayLinkTest, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(RelayLinkUpgradeTest, RefusedOrBrokenUpgradeFailsTheOpening) {
  const ResponseCase c = GetParam();
  serve([&](tcp::socket s) -> asio::awaitable<void> {
    // TLS only: the server reads the upgrade request as plain HTTP and answers with the case's raw
    // bytes instead of a WebSocket accept.
    beast::ssl_stream<tcp::socket> stream(std::move(s), tls_);
    co_await stream.async_handshake(ssl::stream_base::server, use_awaitable);
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    co_await http::async_read(stream, buffer, req, use_awaitable);
    // An empty response closes the connection right after the request, since the stream is
    // destroyed when the coroutine returns.
    if (!c.response.empty()) {
      co_await asio::async_write(stream, asio::buffer(c.response), use_awaitable);
      co_await idle();
    }
  });
  runClient([&]() -> asio::awaitable<void> {
    const std::string error = co_await openError(linkUrl(port()));
    if (c.error.ends_with(": ")) EXPECT_TRUE(error.starts_with(c.error)) << error;
    else EXPECT_EQ(error, c.error);
    // The request target carries the token, so a refused upgrade must not repeat it in the error.
    expectNoToken(error);
  });
}

// Known codes get their standard reason phrase (403 No Way becomes 403 Forbidden), an unknown one
// keeps the phrase sent (460 Custom), and even 200 is refused; broken 101 answers fail by prefix.
INSTANTIATE_TEST_SUITE_P(
    Responses, RelayLinkUpgradeTest,
    ::testing::Values(
        ResponseCase{"Unauthorized", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
                     "HTTP error: 401 Unauthorized"},
        ResponseCase{"ForbiddenWithBody", "HTTP/1.1 403 No Way\r\nContent-Length: 5\r\n\r\nnope!",
                     "HTTP error: 403 Forbidden"},
        ResponseCase{"Ok", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HTTP error: 200 OK"},
        ResponseCase{"UnknownStatus", "HTTP/1.1 460 Custom\r\nContent-Length: 0\r\n\r\n",
                     "HTTP error: 460 Custom"},
        ResponseCase{"WrongAccept",
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n",
                     "WebSocket protocol error: "},
        ResponseCase{"NoUpgradeHeader",
                     "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n",
                     "WebSocket protocol error: "},
        ResponseCase{"TooManyHeaders",
                     "HTTP/1.1 101 Switching Protocols\r\nX-Filler: " + std::string(20000, 'f') + "\r\n\r\n",
                     "Space limit exceeded: Too many headers"},
        ResponseCase{"NotHttp", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "WebSocket protocol error: "},
        ResponseCase{"HangUp", "", "WebSocket protocol error: Handshake not finished"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CertCase {
  const char* name;
  const char* cert;
  const char* host;
  std::string error;
};

class RelayLinkCertTest : public RelayLinkTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(RelayLinkCertTest, UntrustedOrMisnamedCertificateFailsTheOpening) {
  const CertCase c = GetParam();
  ssl::context tls = test::serverTlsContext(c.cert);
  serve([&](tcp::socket s) -> asio::awaitable<void> {
    beast::ssl_stream<tcp::socket> stream(std::move(s), tls);
    // The handshake is expected to fail, so as_tuple keeps the error for the journal instead of
    // throwing.
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(use_awaitable));
    journal_.add(ec ? "handshake failed" : "handshake done");
  });
  runClient([&]() -> asio::awaitable<void> {
    const std::string error = co_await openError(linkUrl(port(), c.host));
    EXPECT_EQ(error, c.error);
    expectNoToken(error);
  });
  // The server side saw the handshake fail, so the link rejected the certificate during the
  // handshake itself.
  EXPECT_EQ(journal_.await(1), std::vector<std::string>{"handshake failed"});
}

// The server certificate is picked by name through serverTlsContext; an untrusted issuer gives the
// same text by name or address, while a mismatch is named per host or address.
INSTANTIATE_TEST_SUITE_P(
    Certificates, RelayLinkCertTest,
    ::testing::Values(
        CertCase{"UntrustedIssuer", "rogue", "127.0.0.1",
                 "IO error: invalid peer certificate: unable to get local issuer certificate"},
        CertCase{"UntrustedIssuerByName", "rogue", "localhost",
                 "IO error: invalid peer certificate: unable to get local issuer certificate"},
        CertCase{"WrongName", "wronghost", "localhost", "IO error: invalid peer certificate: hostname mismatch"},
        CertCase{"WrongAddress", "wronghost", "127.0.0.1",
                 "IO error: invalid peer certificate: IP address mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayLinkTest, HangUpDuringTlsHandshakeIsHandshakeEof) {
  serve([](tcp::socket s) -> asio::awaitable<void> {
    char hello[64];
    co_await s.async_read_some(asio::buffer(hello), use_awaitable);  // part of the ClientHello
    // shutdown_send ends the server's direction while the socket stays open, so the client reaches
    // end of stream mid-handshake.
    s.shutdown(tcp::socket::shutdown_send);
    co_await idle();
  });
  runClient([&]() -> asio::awaitable<void> {
    const std::string error = co_await openError(linkUrl(port()));
    EXPECT_EQ(error, "IO error: tls handshake eof");
  });
}

TEST_F(RelayLinkTest, PlainServerOnTheTlsPortFailsWithTheTlsReason) {
  serve([](tcp::socket s) -> asio::awaitable<void> {
    char hello[512];
    co_await s.async_read_some(asio::buffer(hello), use_awaitable);
    // A plaintext HTTP answer to the ClientHello; the link must fail with a TLS reason other than
    // the end-of-stream one.
    co_await asio::async_write(s, asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\n\r\n")),
                               use_awaitable);
    co_await idle();
  });
  runClient([&]() -> asio::awaitable<void> {
    const std::string error = co_await openError(linkUrl(port()));
    EXPECT_TRUE(error.starts_with("IO error: ")) << error;
    EXPECT_NE(error, "IO error: tls handshake eof");
    expectNoToken(error);
  });
}

struct RootsCase {
  const char* name;
  std::function<RootCertificates()> roots;
  std::string error;
};

class RelayLinkRootsTest : public RelayLinkTest, public ::testing::WithParamInterface<RootsCase> {};

TEST_P(RelayLinkRootsTest, NoUsableRootsFailBeforeAnyTlsByte) {
  // The server only counts bytes, so "bytes=0 eof" shows the link gave up before writing any TLS
  // data and then closed.
  serve([this](tcp::socket s) -> asio::awaitable<void> { co_await countBytesUntilClose(std::move(s), journal_); });
  runClient([&]() -> asio::awaitable<void> {
    LinkOptions options;
    options.roots = GetParam().roots;
    EXPECT_EQ(co_await openError(linkUrl(port()), options), GetParam().error);
  });
  EXPECT_EQ(journal_.await(1), std::vector<std::string>{"bytes=0 eof"});
}

// Each failing root source maps to one message listing the collected errors: none, the source's
// own texts, a parse failure, or the text of an exception the source threw.
INSTANTIATE_TEST_SUITE_P(
    Roots, RelayLinkRootsTest,
    ::testing::Values(
        RootsCase{"None", [] { return RootCertificates{}; },
                  "IO error: no native root CA certificates found (errors: [])"},
        RootsCase{"OnlyErrors", [] { return RootCertificates{{}, {"/etc/x.pem: Permission denied", "y"}}; },
                  "IO error: no native root CA certificates found (errors: [/etc/x.pem: Permission denied, y])"},
        RootsCase{"Unparsable", [] { return RootCertificates{{"not DER"}, {}}; },
                  "IO error: no native root CA certificates found (errors: [a root certificate does not parse])"},
        RootsCase{"SourceThrows", []() -> RootCertificates { throw std::runtime_error("keychain locked"); },
                  "IO error: no native root CA certificates found (errors: [keychain locked])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayLinkTest, InvalidServerNameFailsBeforeAnyTlsByte) {
  serve([this](tcp::socket s) -> asio::awaitable<void> { co_await countBytesUntilClose(std::move(s), journal_); });
  runClient([&]() -> asio::awaitable<void> {
    // "127.1" reaches 127.0.0.1 through the resolver but is neither a name nor an address.
    EXPECT_EQ(co_await openError(linkUrl(port(), "127.1")), "TLS error: Invalid DNS name");
  });
  // As with the roots, the relay receives no byte before the link closes.
  EXPECT_EQ(journal_.await(1), std::vector<std::string>{"bytes=0 eof"});
}

TEST_F(RelayLinkTest, RefusedPortGivesTheSystemText) {
  runClient([&]() -> asio::awaitable<void> {
    // The expected text is the system's connection-refused message with its error number.
    const std::string error = co_await openError(linkUrl(test::freePort()));
    EXPECT_EQ(error, "IO error: Connection refused (os error 111)");
  });
}

TEST_F(RelayLinkTest, UnresolvableHostGivesTheResolverText) {
  runClient([&]() -> asio::awaitable<void> {
    // Names under .invalid never resolve, so only the prefix of the resolver's text is fixed.
    const std::string error =
        co_await openError(agentUrl("wss://no-such-host.invalid", "d", kToken));
    EXPECT_TRUE(error.starts_with("IO error: failed to lookup address information: ")) << error;
    expectNoToken(error);
  });
}

struct UrlErrorCase {
  const char* name;
  std::string url;
  std::string error;
};

// Not based on RelayLinkTest: no server is started, since every case fails before connecting.
class RelayLinkUrlTest : public ::testing::TestWithParam<UrlErrorCase> {};

TEST_P(RelayLinkUrlTest, UnusableUrlFailsWithoutConnecting) {
  runClient([&]() -> asio::awaitable<void> {
    const std::string error = co_await openError(GetParam().url);
    if (GetParam().error.ends_with(": ")) EXPECT_TRUE(error.starts_with(GetParam().error)) << error;
    else EXPECT_EQ(error, GetParam().error);
    expectNoToken(error);
  });
}

// Missing or empty hosts and unsupported schemes, https included, give URL errors; the rest, such
// as a port over 65535, a space in the host, no scheme or an empty string, are matched by the HTTP
// format prefix.
INSTANTIATE_TEST_SUITE_P(
    Urls, RelayLinkUrlTest,
    ::testing::Values(
        UrlErrorCase{"NoHost", "wss:/?role=agent&token=SECRET-TOKEN", "URL error: No host name in the URL"},
        UrlErrorCase{"NoAuthority", "wss:relay?token=SECRET-TOKEN", "URL error: No host name in the URL"},
        UrlErrorCase{"EmptyHost", "wss:///?role=agent&token=SECRET-TOKEN", "URL error: URL contains empty host name"},
        UrlErrorCase{"EmptyHostWithPort", "wss://:5555/?token=SECRET-TOKEN", "URL error: URL contains empty host name"},
        UrlErrorCase{"Https", "https://localhost/?token=SECRET-TOKEN", "URL error: URL scheme not supported"},
        UrlErrorCase{"Ftp", "ftp://localhost/?token=SECRET-TOKEN", "URL error: URL scheme not supported"},
        UrlErrorCase{"PortTooBig", "wss://localhost:99999/?token=SECRET-TOKEN", "HTTP format error: "},
        UrlErrorCase{"Space", "wss://local host/?token=SECRET-TOKEN", "HTTP format error: "},
        UrlErrorCase{"NoScheme", "localhost/?token=SECRET-TOKEN", "HTTP format error: "},
        UrlErrorCase{"Empty", "", "HTTP format error: "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane
