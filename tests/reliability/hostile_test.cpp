// The running program against bad input and bad clients: hostile bodies, oversized requests,
// devices whose serials carry markup and control characters, and clients that send slowly or
// never finish. Each gets a clear answer or is dropped; the program goes on serving others.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rig.hpp"
#include "test_support.hpp"

namespace korvane::reliability {
namespace {

using nlohmann::json;

struct RawReply {
  int status = 0;  // 0: no answer
  std::string body;
};

RawReply parseReply(const std::string& reply) {
  RawReply r;
  const auto end = reply.find("\r\n\r\n");
  if (reply.size() < 12 || end == std::string::npos) return r;
  r.status = std::atoi(reply.substr(9, 3).c_str());
  r.body = reply.substr(end + 4);
  return r;
}

class Hostile : public ::testing::Test {
 protected:
  explicit Hostile(Rig::Options options = {}) : rig_(std::move(options)) {}
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(rig_.startProgram(), "");
  }

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(rig_.controlPort()) + "\r\n"; }

  // One request as raw bytes; the answer once the server has closed the connection.
  RawReply raw(const std::string& bytes) {
    Client c(rig_.controlPort());
    c.send(bytes);
    c.shutdownSend();
    return parseReply(c.read(1 << 20, 60s));
  }
  std::string post(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + host() + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  Rig rig_;
};

TEST_F(Hostile, HostileBodiesAndTargetsGetClearErrors) {
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(100000, '}');
  const std::string badServerBody = R"({"error":true,"ok":false,"serverStatusText":"错误：参数无效"})";
  const std::string badClientBody = R"({"clientStatusText":"错误：参数无效","error":true,"ok":false})";
  const std::string notFound = R"({"error":true,"ok":false,"statusText":"错误：找不到页面"})";
  const std::string refused = R"({"error":true,"ok":false,"statusText":"错误：拒绝跨站请求"})";

  const struct {
    const char* name;
    std::string request;
    int status;
    std::string body;         // the whole reply body, or
    std::string statusText;   // the key/value the status document must hold
  } cases[] = {
      {"100 000 nested brackets", post("/api/start-server", nested), 200, "", "serverStatusText=错误：请输入访问令牌"},
      {"100 000 open brackets", post("/api/start-server", std::string(100000, '[')), 200, badServerBody, ""},
      {"100 000 nested objects", post("/api/start-client", objects), 200, "", "clientStatusText=错误：请输入访问令牌"},
      {"invalid UTF-8 in the body", post("/api/start-client", "{\"token\":\"\xff\xfe\",\"port\":1}"), 200, badClientBody, ""},
      {"invalid UTF-8 in the target", "GET /api/status\xc0\x80 HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n", 200, notFound, ""},
      {"invalid UTF-8 in the Host", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\xff:1\r\nConnection: close\r\n\r\n", 403, refused, ""},
      {"invalid UTF-8 in the Origin", "GET /api/stop-server HTTP/1.1\r\n" + host() + "Origin: http://\xed\xa0\x80\r\nConnection: close\r\n\r\n", 403, refused, ""},
      {"port 18446744073709551616", post("/api/start-client", R"({"token":"t","port":18446744073709551616})"), 200, "", "clientStatusText=错误：请输入有效的远程端口"},
      {"port 1e3", post("/api/start-client", R"({"token":"t","port":1e3})"), 200, "", "clientStatusText=错误：请输入有效的远程端口"},
      {"request line of 1 MB", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n" + host() + "\r\n", 431, "", ""},
      {"header of 1 MB", "GET /api/status HTTP/1.1\r\n" + host() + "X: " + std::string(1 << 20, 'b') + "\r\n\r\n", 431, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawReply r = raw(c.request);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.statusText.empty()) {
      const auto eq = c.statusText.find('=');
      const json doc = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(doc.is_object()) << r.body.substr(0, 300);
      EXPECT_EQ(doc.value(c.statusText.substr(0, eq), ""), c.statusText.substr(eq + 1));
    }
    // Whatever came, the program answers the next client.
    EXPECT_TRUE(rig_.status().is_object()) << rig_.programErrors();
  }
  EXPECT_FALSE(rig_.status()["clientRunning"].get<bool>());
  EXPECT_FALSE(rig_.status()["serverRunning"].get<bool>());
}

TEST_F(Hostile, HundredMegabyteBodiesAreRefusedWithoutBeingKept) {
  const long before = countsOf(rig_.programPid()).rssKiB;
  const struct {
    const char* name;
    std::string head;
  } cases[] = {
      {"declared length",
       "POST /api/start-server HTTP/1.1\r\n" + host() + "Content-Length: 104857600\r\n\r\n"},
      {"chunked", "POST /api/start-server HTTP/1.1\r\n" + host() + "Transfer-Encoding: chunked\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(rig_.controlPort());
    ASSERT_TRUE(client.send(c.head));
    const bool chunked = c.head.find("chunked") != std::string::npos;
    std::atomic<std::uint64_t> sent{0};
    // The whole 100 MB goes out unless the server closes first.
    std::thread writer([&] {
      const std::string piece(1 << 20, '[');
      const std::string framed = chunked ? "100000\r\n" + piece + "\r\n" : piece;
      while (sent < 100u << 20 && client.send(framed)) sent += piece.size();
    });
    const RawReply r = parseReply(client.read(1 << 16, 60s));
    ::shutdown(client.fd(), SHUT_RDWR);
    writer.join();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"error":true,"ok":false,"statusText":"错误：请求过大"})");
  }
  const long after = countsOf(rig_.programPid()).rssKiB;
  EXPECT_LT(after - before, 16 * 1024) << "KiB of memory kept after refusing 100 MB bodies";
  EXPECT_EQ(rig_.status().value("serverStatusText", ""), "空闲");
}

TEST_F(Hostile, SlowAndUnfinishedRequestsDoNotHoldUpOthers) {
  const long stalled = 100;
  const long fdsBefore = countsOf(rig_.programPid()).fds;
  std::vector<std::unique_ptr<Client>> held;
  for (long i = 0; i < stalled; ++i) {
    held.push_back(std::make_unique<Client>(rig_.controlPort()));
    // Half a request line, half the headers, or a body that never comes.
    const std::string parts[] = {"GET /api/sta", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1",
                                 "POST /api/start-client HTTP/1.1\r\n" + host() + "Content-Length: 50\r\n\r\n{"};
    ASSERT_TRUE(held.back()->send(parts[i % 3]));
  }
  // One client dribbles its request a byte at a time.
  std::string dribbled;
  std::thread slow([&] {
    Client c(rig_.controlPort());
    const std::string request = "GET /api/status HTTP/1.1\r\n" + host() + "Connection: close\r\n\r\n";
    for (char ch : request) {
      c.send(std::string(1, ch));
      std::this_thread::sleep_for(20ms);
    }
    dribbled = c.read(1 << 20, 60s);
  });
  for (int i = 0; i < 20; ++i) {
    int status = 0;
    test::httpRequest(rig_.controlPort(), "GET", "/api/status", "", &status);
    EXPECT_EQ(status, 200) << "request " << i;
  }
  slow.join();
  EXPECT_EQ(parseReply(dribbled).status, 200);

  // A request must arrive whole within the server's time limit (30 s); the stalled ones are
  // closed then, and their descriptors with them.
  for (auto& c : held) EXPECT_TRUE(c->waitClosed(120s));
  held.clear();
  long fds = 0;
  EXPECT_TRUE(test::waitFor([&] { return (fds = countsOf(rig_.programPid()).fds) <= fdsBefore; }, 30s))
      << fds << " descriptors, " << fdsBefore << " before";
}

// A device whose serial and model carry markup, quotes and control characters.
class HostileDevice : public Hostile {
 protected:
  static Rig::Options markupDevice() {
    Rig::Options o;
    o.serial = "<b>&amp;\"x\x1b[31m\x7f</b>";
    o.model = "<img/src=x>\x01\x08";
    return o;
  }
  HostileDevice() : Hostile(markupDevice()) {}
};

TEST_F(HostileDevice, SerialsWithMarkupAndControlCharactersStayText) {
  int status = 0;
  const std::string reply = test::httpRequest(rig_.controlPort(), "POST", "/api/refresh-devices", "", &status);
  EXPECT_EQ(status, 200);
  // Control characters travel as JSON escapes, never raw.
  EXPECT_NE(reply.find("\\u001b[31m"), std::string::npos) << reply;
  EXPECT_EQ(reply.find('\x1b'), std::string::npos);
  const json doc = json::parse(reply, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << reply;
  ASSERT_EQ(doc["devices"].size(), 1u) << reply;
  EXPECT_EQ(doc["devices"][0]["serial"], rig_.options().serial);
  EXPECT_EQ(doc["devices"][0]["model"], rig_.options().model);

  // Shared, the serial starts its log lines exactly as it is (no relay runs: the attempt fails).
  EXPECT_EQ(rig_.post("/api/start-server", {{"token", "t"}, {"selected", {rig_.options().serial}}}),
            json::parse(R"({"ok":true})"));
  EXPECT_TRUE(rig_.waitLog(rig_.options().serial + ": 中继连接失败：IO error: ").starts_with(rig_.options().serial));
  rig_.post("/api/stop-server");
}

}  // namespace
}  // namespace korvane::reliability
