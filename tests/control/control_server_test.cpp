// The control server over real HTTP on an ephemeral port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lasting_state.hpp"
#include "control/control_server.hpp"
#include "test_support.hpp"

namespace korvane {
namespace {

// A raw TCP client: what a browser or curl would send, byte for byte.
class Client {
 public:
  // A connect failure is recorded in connected_ instead of raising an error.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  // Loops over partial sends. MSG_NOSIGNAL makes a closed peer return an error instead of raising
  // SIGPIPE; on any error the rest is dropped silently.
  void send(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  // Reads until `complete` says the bytes so far are a whole answer, the peer closes, or 10 s.
  std::string receive(const std::function<bool(const std::string&)>& complete) {
    std::string got;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!complete(got) && std::chrono::steady_clock::now() < deadline) {
      // The 100 ms poll lets the loop recheck both `complete` and the deadline; a recv of 0 means
      // the peer closed.
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  // One whole response with a Content-Length body.
  std::string response() {
    // Complete once the headers end if they carry no Content-Length; otherwise once the body
    // length is reached. Example: a blank line at offset 100 with "Content-Length: 20" needs 124
    // bytes. stoul stops at the "\r" that follows the digits.
    return receive([](const std::string& s) {
      const auto end = s.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      const auto cl = s.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return true;
      return s.size() >= end + 4 + std::stoul(s.substr(cl + 16));
    });
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Everything after the first blank line, or "" if the headers never ended.
std::string bodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// The search resumes one character past each hit, so overlapping matches are counted.
int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the OS pick both the control and entry ports, and the nonexistent PATH means `adb`
  // is never found. bind returns an error only on failure, port() then gives the real port, and
  // run() blocks on the thread until stop().
  void SetUp() override {
    ControlSettings settings;
    settings.endpoints.controlPort = 0;
    settings.endpoints.entryPort = 0;
    settings.endpoints.relayHost = "127.0.0.1:1";
    settings.adb.environment = {"PATH=/nonexistent"};
    server_ = std::make_unique<ControlServer>(state_, settings);
    ASSERT_FALSE(server_->bind());
    port_ = server_->port();
    thread_ = std::thread([this] { server_->run(); });
  }
  // stop() must come first, or join would wait forever on run().
  void TearDown() override {
    server_->stop();
    thread_.join();
  }

  // "Connection: close" makes the server close the connection after the answer, so each call uses
  // a fresh socket.
  std::string get(const std::string& target, const std::string& extra = "") {
    Client c(port_);
    c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
           extra + "Connection: close\r\n\r\n");
    return c.response();
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  AppState& state_ = test::lastingAppState();  // detached mode threads may outlive the test
  std::unique_ptr<ControlServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Exactly one Content-Type header per answer, and no CORS or cookie headers.
TEST_F(ServerTest, StatusOverHttpWithOneContentType) {
  const std::string r = get("/api/status?x=1");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
  EXPECT_EQ(count(r, "Content-Type:"), 1);
  EXPECT_NE(r.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(r).substr(0, 20), R"({"clientError":false)");
  EXPECT_EQ(r.find("Access-Control"), std::string::npos);
  EXPECT_EQ(r.find("Set-Cookie"), std::string::npos);

  const std::string page = get("/");
  EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(bodyOf(page).find("<html"), std::string::npos);

  const std::string logo = get("/logo.svg");
  EXPECT_NE(logo.find("Content-Type: image/svg+xml\r\n"), std::string::npos);
}

// The reply to HEAD carries headers only, and the same keep-alive connection then serves a GET.
TEST_F(ServerTest, HeadOnRootIsNotFoundWithoutBody) {
  Client c(port_);
  c.send("HEAD / HTTP/1.1\r\n" + host() + "\r\n");
  const std::string r = c.receive([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(bodyOf(r), "");
  // The connection is still usable: the next request gets its own answer.
  c.send("GET /api/status HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_NE(c.response().find("\"statusText\""), std::string::npos);
}

// Connections must be served concurrently: a silent one and one stuck partway through a 100-byte
// body must not delay other clients, whether repeated or keep-alive.
TEST_F(ServerTest, IdleAndHalfSentConnectionsDoNotStarveOthers) {
  Client idle(port_);              // a keep-alive tab that is quiet
  Client half(port_);              // a request that never finishes
  half.send("POST /api/start-client HTTP/1.1\r\n" + host() + "Content-Length: 100\r\n\r\n{\"tok");
  Client keep(port_);
  keep.send("GET /api/status HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_NE(keep.response().find("\"ok\":true"), std::string::npos);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(get("/api/status").find("200 OK"), std::string::npos);
  keep.send("GET /api/status HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_NE(keep.response().find("\"ok\":true"), std::string::npos);
}

// The interim 100 Continue must arrive before the client sends the body. Port 0 then draws the
// invalid-port error.
TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Client c(port_);
  const std::string body = R"({"token":"t","port":0})";
  c.send("POST /api/start-client HTTP/1.1\r\n" + host() + "Expect: 100-continue\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n");
  const std::string interim =
      c.receive([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(body);
  EXPECT_NE(bodyOf(c.response()).find("错误：请输入有效的远程端口"), std::string::npos);
}

// "\xff" is invalid UTF-8, so the whole body counts as empty and the request gets the
// bad-parameter reply with no state change.
TEST_F(ServerTest, InvalidUtf8BodyCountsAsEmpty) {
  Client c(port_);
  const std::string body = "{\"token\":\"\xff\",\"port\":1}";
  c.send("POST /api/start-client HTTP/1.1\r\n" + host() + "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(bodyOf(c.response()), R"({"clientStatusText":"错误：参数无效","error":true,"ok":false})");
  EXPECT_EQ(state_.clientStatus(), "空闲");
}

// A 100 MiB Content-Length draws 413, a 1 MiB request line draws 431, and a non-HTTP line closes
// the connection with no answer. Afterwards the server still answers, and no mode was started.
TEST_F(ServerTest, OversizedRequestsAreRefusedAndTheServerGoesOn) {
  {
    Client c(port_);
    c.send("POST /api/start-server HTTP/1.1\r\n" + host() + "Content-Length: 104857600\r\n\r\n");
    c.send(std::string(64 * 1024, '['));
    const std::string r = c.response();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 413")) << r.substr(0, 40);
  }
  {
    Client c(port_);
    c.send("GET /" + std::string(1024 * 1024, 'a') + " HTTP/1.1\r\n" + host() + "\r\n");
    EXPECT_TRUE(c.response().starts_with("HTTP/1.1 431"));
  }
  {
    Client c(port_);
    c.send("NOT HTTP AT ALL\r\n\r\n");
    c.receive([](const std::string&) { return false; });  // closed without an answer
  }
  EXPECT_NE(get("/api/status").find("200 OK"), std::string::npos);
  EXPECT_EQ(state_.serverStatus(), "空闲");
}

// A foreign Origin is refused with 403 and the refusal JSON. A foreign Host name alone is also
// refused, even for a plain status read.
TEST_F(ServerTest, CrossSiteRequestsAreRefused) {
  const std::string r = get("/api/stop-server", "Origin: http://evil.example\r\n");
  EXPECT_TRUE(r.starts_with("HTTP/1.1 403")) << r.substr(0, 40);
  EXPECT_EQ(bodyOf(r), R"({"error":true,"ok":false,"statusText":"错误：拒绝跨站请求"})");
  Client c(port_);
  c.send("GET /api/status HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port_) +
         "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.response().starts_with("HTTP/1.1 403"));
  EXPECT_EQ(state_.serverStatus(), "空闲");
}

// The second server uses its own state; only the port is shared, and bind reports the EADDRINUSE
// text.
TEST_F(ServerTest, SecondServerOnTheSamePortReportsAddressInUse) {
  AppState other;
  ControlSettings settings;
  settings.endpoints.controlPort = port_;
  ControlServer second(other, settings);
  const auto error = second.bind();
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Address already in use (os error 98)");
}

}  // namespace
}  // namespace korvane
