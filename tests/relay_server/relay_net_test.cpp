// The relay in-process on an ephemeral port, driven over loopback TLS (or plain WebSocket) by
// the test client: registration, pairing, tunnels, endings, refusals and limits.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>

#include "relay_server.hpp"
#include "test_link.hpp"
#include "test_support.hpp"
#include "tokens.hpp"

namespace korvane::relay {
namespace {

using test::ClientOptions;
using test::Message;
using test::pct;
using test::TestLink;
using Kind = Message::Kind;
using namespace std::chrono_literals;

// Tokens with the characters a URL must escape; the first is listed in clear, the second only as
// its digest.
const std::string kAlpha = "alpha secret&role=agent+/\xC3\xA9";
const std::string kBeta = "beta-secret";
// This token is never in the tokens file until the reload test writes it, so elsewhere it draws
// 401.
const std::string kStranger = "not-a-token";

std::string randomBytes(std::size_t size, std::uint64_t seed) {
  // Fixed seeds make the bytes repeat between runs, and different seeds make the two directions
  // differ.
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = rng();
    // One 64-bit draw fills each 8-byte step, and the last step copies only what is left. For
    // example, size 20 copies 8, 8 and 4 bytes.
    std::memcpy(bytes.data() + i, &v, std::min<std::size_t>(8, size - i));
  }
  return bytes;
}

std::string agentTarget(const std::string& device, const std::string& token) {
  // Every value goes through pct, so a token with blanks, '&' or '=' arrives as a single
  // parameter.
  return "/?role=agent&deviceId=" + pct(device) + "&token=" + pct(token);
}
std::string deviceTarget(const std::string& device, const std::string& connId,
                         const std::string& token) {
  return "/?role=adb-agent&deviceId=" + pct(device) + "&connId=" + pct(connId) +
         "&token=" + pct(token);
}
std::string clientTarget(std::uint16_t port, const std::string& token) {
  return "/?role=adb-client&port=" + std::to_string(port) + "&token=" + pct(token);
}

// Makes a unique directory for each fixture and removes it with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path() / "korvane-relay-XXXXXX";
    // mkdtemp replaces the XXXXXX in place in pattern, which is why the name is read back
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class RelayNet : public ::testing::Test {
 protected:
  struct Agent {
    std::unique_ptr<TestLink> link;
    std::uint16_t port = 0;
  };
  struct Tunnel {
    std::unique_ptr<TestLink> client;
    std::unique_ptr<TestLink> device;
    std::string connId;
  };

  void SetUp() override {
    // The file holds a comment line, kAlpha in clear, a blank line, and kBeta only as "sha256:"
    // plus its hex digest, so both listing forms are exercised.
    writeTokens("# test tokens\n" + kAlpha + "\n\nsha256:" + toHex(sha256(kBeta)) + "\n");
    start();
  }

  void TearDown() override {
    // Destroying the relay first means every line it logs is already captured when the scan runs.
    relay_.reset();
    // Whatever happened, no token may have reached the log.
    for (const std::string& line : logLines()) {
      // The escaped form is checked too, since that is how kAlpha appears in request targets.
      for (const std::string& token : {kAlpha, pct(kAlpha), kBeta, kStranger}) {
        ASSERT_EQ(line.find(token), std::string::npos) << "token in log line: " << line;
      }
    }
  }

  void writeTokens(const std::string& text) {
    std::ofstream(tokensFile_, std::ios::trunc) << text;
  }

  void start(const std::function<void(ServerOptions&)>& adjust = {}) {
    // Any relay already running is destroyed first, so a test can restart with other options.
    relay_.reset();
    ServerOptions o;
    o.listenHost = "127.0.0.1";
    o.listenPort = 0;
    o.certFile = korvane::test::certPath("server.pem");
    o.keyFile = korvane::test::certPath("server-key.pem");
    o.tokensFile = tokensFile_;
    o.threads = 2;
    o.logLevel = LogLevel::Debug;
    if (adjust) adjust(o);
    // The client follows the mode, so test links speak TLS or plain WebSocket to match.
    clientOptions_.tls = !o.plain;
    if (o.plain) {
      // Cleared after adjust, so a test only needs to set plain.
      o.certFile.clear();
      o.keyFile.clear();
    }
    relay_ = std::make_unique<RelayServer>(o, [this](std::string_view line) {
      // logMutex_ guards logs_, since the test reads it while the relay may still be logging.
      std::lock_guard lock(logMutex_);
      logs_.emplace_back(line);
    });
    relay_->start();
    // listenPort is 0, so port() is how the test learns the port actually bound.
    port_ = relay_->port();
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMutex_);
    // A copy is returned, so callers iterate without holding the lock.
    return logs_;
  }
  bool logged(const std::string& text) {
    for (const auto& line : logLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TestLink::Opened open(const std::string& target) {
    return TestLink::open(port_, target, clientOptions_);
  }

  // Opens an agent link, registers, and reads the acknowledgement.
  Agent registerAgent(const std::string& device, const std::string& token) {
    Agent agent;
    auto opened = open(agentTarget(device, token));
    EXPECT_EQ(opened.status, 101u) << opened.error;
    // On a failed upgrade the agent comes back with a null link and port 0, and the EXPECT above
    // has already recorded the failure.
    if (!opened.link) return agent;
    agent.link = std::move(opened.link);
    const nlohmann::json reg{{"deviceId", device}, {"model", "Pixel_7"}, {"type", "register"}};
    EXPECT_TRUE(agent.link->sendText(reg.dump()));
    const Message ack = agent.link->read();
    EXPECT_EQ(ack.kind, Kind::Text) << ack.error;
    const auto json = nlohmann::json::parse(ack.data, nullptr, false);
    // The port is taken only if it is an unsigned number. Otherwise it stays 0 and the exact
    // comparison below fails.
    if (json.is_object() && json.contains("remotePort") && json["remotePort"].is_number_unsigned()) {
      agent.port = json["remotePort"].get<std::uint16_t>();
    }
    // The ack is compared whole, including the order of its keys.
    EXPECT_EQ(ack.data,
              "{\"remotePort\":" + std::to_string(agent.port) + ",\"type\":\"register-ack\"}");
    return agent;
  }

  // Reads the next tunnel-open on an agent link and returns its connId ("" if none came).
  std::string readTunnelOpen(TestLink& agent) {
    const Message m = agent.read();
    EXPECT_EQ(m.kind, Kind::Text) << test::kindName(m.kind) << " " << m.error;
    const auto json = nlohmann::json::parse(m.data, nullptr, false);
    if (!json.is_object() || !json.contains("connId") || !json["connId"].is_string()) {
      ADD_FAILURE() << "not a tunnel-open: " << m.data;
      return {};
    }
    const std::string connId = json["connId"];
    EXPECT_EQ(m.data, "{\"connId\":\"" + connId + "\",\"type\":\"tunnel-open\"}");
    // A connId must be exactly 32 lowercase hex characters.
    EXPECT_EQ(connId.size(), 32u);
    EXPECT_EQ(connId.find_first_not_of("0123456789abcdef"), std::string::npos) << connId;
    return connId;
  }

  Tunnel openTunnel(Agent& agent, const std::string& device, const std::string& token) {
    // Order matters: the client opens first, which makes the relay send a tunnel-open to the
    // agent, and only then can the device side join with that connId. On failure, the members of
    // the result stay null.
    Tunnel t;
    auto client = open(clientTarget(agent.port, token));
    EXPECT_EQ(client.status, 101u) << client.error;
    t.client = std::move(client.link);
    if (!t.client) return t;
    t.connId = readTunnelOpen(*agent.link);
    auto device_side = open(deviceTarget(device, t.connId, token));
    EXPECT_EQ(device_side.status, 101u) << device_side.error;
    t.device = std::move(device_side.link);
    return t;
  }

  // One small message each way: the tunnel is joined and carrying.
  static void expectCarries(Tunnel& t) {
    ASSERT_TRUE(t.client && t.device);
    ASSERT_TRUE(t.client->sendBinary("ping from client"));
    Message m = t.device->read();
    EXPECT_EQ(m.kind, Kind::Binary) << m.error;
    EXPECT_EQ(m.data, "ping from client");
    ASSERT_TRUE(t.device->sendBinary("reply from device"));
    m = t.client->read();
    EXPECT_EQ(m.kind, Kind::Binary) << m.error;
    EXPECT_EQ(m.data, "reply from device");
  }

  TempDir dir_;
  // tokensFile_ calls dir_.file, so dir_ must be declared first: members are initialised in
  // declaration order.
  const std::string tokensFile_ = dir_.file("tokens");
  // Declared after dir_, so the relay is destroyed before the temporary directory is removed.
  std::unique_ptr<RelayServer> relay_;
  std::uint16_t port_ = 0;
  ClientOptions clientOptions_;
  std::mutex logMutex_;
  std::vector<std::string> logs_;
};

// ---- registration -------------------------------------------------------------------------

TEST_F(RelayNet, RegistrationIsAcknowledgedWithAPortThatSurvivesReconnects) {
  Agent first = registerAgent("SERIAL", kAlpha);
  ASSERT_TRUE(first.link);
  EXPECT_GE(first.port, 20000);
  EXPECT_LE(first.port, 29999);
  EXPECT_TRUE(korvane::test::waitFor([&] { return relay_->counts().agents == 1; }));

  // drop ends the TCP connection without a close frame.
  first.link->drop();
  ASSERT_TRUE(korvane::test::waitFor([&] { return relay_->counts().agents == 0; }));
  Agent again = registerAgent("SERIAL", kAlpha);
  EXPECT_EQ(again.port, first.port);

  // Other devices, other tokens and a device without a serial get ports of their own.
  std::set<std::uint16_t> ports{first.port};
  std::vector<Agent> others;
  for (const auto& [device, token] : std::vector<std::pair<std::string, std::string>>{
           {"OTHER", kAlpha}, {"SERIAL", kBeta}, {"", kAlpha}}) {
    others.push_back(registerAgent(device, token));
    EXPECT_TRUE(ports.insert(others.back().port).second) << "device \"" << device << "\"";
  }
  EXPECT_TRUE(korvane::test::waitFor([&] { return relay_->counts().agents == 4; }));
  EXPECT_TRUE(logged("Agent online: device \"SERIAL\", remote port " + std::to_string(first.port)));
}

TEST_F(RelayNet, NewAgentLinkReplacesTheOldOne) {
  Agent old = registerAgent("SERIAL", kAlpha);
  Agent fresh = registerAgent("SERIAL", kAlpha);
  ASSERT_TRUE(old.link && fresh.link);
  EXPECT_EQ(fresh.port, old.port);

  std::vector<Message> seen;
  // The replaced link is ended without being sent any message first.
  EXPECT_TRUE(old.link->waitEnd(10s, &seen));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(korvane::test::waitFor([&] { return relay_->counts().agents == 1; }));

  // Requests go to the new link.
  Tunnel t = openTunnel(fresh, "SERIAL", kAlpha);
  expectCarries(t);
}

TEST_F(RelayNet, AgentLinkIgnoresWhatItDoesNotUnderstand) {
  Agent agent = registerAgent("SERIAL", kAlpha);
  ASSERT_TRUE(agent.link);
  // Binary data, non-JSON, arrays, a missing, numeric or wrong-case type, a registration for
  // another device id, nesting 20000 deep and a bare JSON string must each be ignored. None of
  // them may end the link or draw a reply.
  ASSERT_TRUE(agent.link->sendBinary("\x01\x02\x03"));
  for (const std::string& text :
       {std::string("not json"), std::string("[1,2]"), std::string("{\"type\":\"ping\"}"),
        std::string("{\"type\":5}"), std::string("{\"type\":\"REGISTER\"}"),
        std::string("{\"deviceId\":\"OTHER\",\"model\":\"m\",\"type\":\"register\"}"),
        std::string(20000, '[') + std::string(20000, ']'), std::string("\"register\"")}) {
    ASSERT_TRUE(agent.link->sendText(text));
  }
  // Still registered under the same port, with nothing sent back: the next message is the
  // request for a tunnel.
  Tunnel t = openTunnel(agent, "SERIAL", kAlpha);
  expectCarries(t);
  EXPECT_EQ(relay_->counts().agents, 1u);
  EXPECT_TRUE(logged("registered another device id; ignored"));
}

TEST_F(RelayNet, OversizedAgentMessageClosesTheAgentLink) {
  Agent agent = registerAgent("SERIAL", kAlpha);
  ASSERT_TRUE(agent.link);
  // About 70 KiB of text: the relay ends the agent link, and the agent count falls to 0.
  agent.link->sendText("{\"pad\":\"" + std::string(70 * 1024, 'x') + "\"}");
  EXPECT_TRUE(agent.link->waitEnd(10s));
  EXPECT_TRUE(korvane::test::waitFor([&] { return relay_->counts().agents == 0; }));
}

TEST_F(RelayNet, AgentThatNeverRegistersIsClosed) {
  // A short handshake timeout keeps the test from waiting long for the relay to give up.
  start([](ServerOptions& o) { o.handshakeTimeout = 500ms; });
  auto opened = open(agentTarget("SERIAL", kAlpha));
  ASSERT_TRUE(opened.link) << opened.error;
  EXPECT_TRUE(opened.link->waitEnd(10s));
  EXPECT_TRUE(logged("sent no registration in time"));
}

// ---- tunnels ------------------------------------------------------------------------------

TEST_F(RelayNet, TunnelCarries20MegabytesEachWayUnchangedAndInOrder) {
  Agent agent = registerAgent("SERIAL", kAlpha);
  Tunnel t = openTunnel(agent, "SERIAL", kAlpha);
  ASSERT_TRUE(t.client && t.device);

  const std::size_t size = 20 * 1024 * 1024;
  const std::string up = randomBytes(size, 1);
  const std::string down = randomBytes(size, 2);
  // Both ends send and receive at the same time, on two threads, so each direction is checked
  // under load from the other.
  auto fromDevice = std::async(std::launch::async, [&] { return t.device->exchange(down, size); });
  const auto atClient = t.client->exchange(up, size);
  const auto atDevice = fromDevice.get();

  EXPECT_TRUE(atClient.sentAll) << atClient.problem;
  EXPECT_TRUE(atDevice.sentAll) << atDevice.problem;
  ASSERT_EQ(atDevice.received.size(), size) << atDevice.problem;
  ASSERT_EQ(atClient.received.size(), size) << atClient.problem;
  EXPECT_TRUE(atDevice.received == up) << "bytes to the device changed";
  EXPECT_TRUE(atClient.received == down) << "bytes to the client changed";
  // Messages pass one for one: 16 KiB in, 16 KiB out.
  EXPECT_EQ(atDevice.messages, size / 16384);
  EXPECT_EQ(atClient.messages, size / 16384);
  EXPECT_EQ(atDevice.largestMessage, 16384u);
  // Nothing but binary messages on tunnel links: no ping, no text.
  EXPECT_TRUE(t.client->controlFrames().empty());
  EXPECT_TRUE(t.device->controlFrames().empty());

  // Checked while the tunnel is still open: one tunnel, one agent, no wait.
  const auto health = test::httpGet(port_, "/healthz");
  EXPECT_EQ(health.status, 200u) << health.error;
  const auto json = nlohmann::json::parse(health.body, nullptr, false);
  EXPECT_EQ(json.value("tunnels", -1), 1);
  EXPECT_EQ(json.value("agents", -1), 1);
  EXPECT_EQ(json.value("pending", -1), 0);
}

TEST_F(RelayNet, ClientBytesSentBeforeTheJoinAreHeldNotLost) {
  Agent agent = registerAgent("SERIAL", kAlpha);
  auto client = open(clientTarget(agent.port, kAlpha));
  ASSERT_TRUE(client.link) << client.error;
  // Three messages, one of them empty, are sent before the device side exists. The relay holds
  // them and delivers them in order once it joins.
  ASSERT_TRUE(client.link->sendBinary("host:transport:SERIAL"));
  ASSERT_TRUE(client.link->sendBinary(""));
  ASSERT_TRUE(client.link->sendBinary("shell:ls"));
  const std::string connId = readTunnelOpen(*agent.link);
  auto device = open(deviceTarget("SERIAL", connId, kAlpha));
  ASSERT_TRUE(device.link) << device.error;
  for (const char* expected : {"host:transport:SERIAL", "", "shell:ls"}) {
    const Message m = device.link->read();
    EXPECT_EQ(m.kind, Kind::Binary) << m.error;
    EXPECT_EQ(m.data, expected);
  }
  // An empty message passes through too, and the tunnel stays open.
  ASSERT_TRUE(device.link->sendBinary(""));
  ASSERT_TRUE(device.link->sendBinary("OKAY"));
  for (const char* expected : {"", "OKAY"}) {
    const Message m = client.link->read();
    EXPECT_EQ(m.kind, Kind::Binary) << m.error;
    EXPECT_EQ(m.data, expected);
  }
}

TEST_F(RelayNet, ManyTunnelsToOneDevicePairOneToOne) {
  Agent agent = registerAgent("SERIAL", kAlpha);
  ASSERT_TRUE(agent.link);
  const int count = 8;
  std::vector<std::unique_ptr<TestLink>> clients, devices;
  // All eight clients open before any device side, so the agent's eight tunnel-opens are answered
  // in the order they are read.
  for (int i = 0; i < count; ++i) {
    auto c = open(clientTarget(agent.port, kAlpha));
    ASSERT_TRUE(c.link) << c.error;
    clients.push_back(std::move(c.link));
  }
  for (int i = 0; i < count; ++i) {
    const std::string connId = readTunnelOpen(*agent.link);
    auto d = open(deviceTarget("SERIAL", connId, kAlpha));
    ASSERT_TRUE(d.link) << d.error;
    devices.push_back(std::move(d.link));
  }
  EXPECT_TRUE(korvane::test::waitFor([&] { return relay_->counts().tunnels == count; }));
  for (int i = 0; i < count; ++i) ASSERT_TRUE(clients[i]->sendBinary("client " + std::to_string(i)));
  // Each device side answers whatever its client sent with the same text reversed.
  for (auto& device : devices) {
    const Message m = device->read();
    ASSERT_EQ(m.kind, Kind::Binary) << m.error;
    ASSERT_TRUE(device->sendBinary(std::string(m.data.rbegin(), m.data.rend())));
  }
  for (int i = 0; i < count; ++i) {
    const std::string sent = "client " + std::to_string(i);
    const Message m = clients[i]->read();
    EXPECT_EQ(m.data, std::string(sent.rbegin(), sent.rend()));
  }
}

// ---- endings ------------------------------------------------------------------------------

TEST_F(RelayNet, EitherSideEndingEndsTheOther) {
  struct Case {
    const char* name;
    bool clientEnds;
    bool closeFrame;  // else the TCP connection is dropped
  } cases[] = {{"client drops", true, false},
               {"device drops", false, false},
               {"client sends close", true, true},
               {"device sends close", false, true}};
  Agent agent = registerAgent("SERIAL", kAlpha);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One agent serves every case, and the tunnel count must return to 0 before the next case
    // begins.
    Tunnel t = openTunnel(agent, "SERIAL", kAlpha);
    expectCarries(t);
    TestLink& ender = c.clientEnds ? *t.client : *t.device;
    TestLink& other = c.clientEnds ? *t.device : *t.client;
    if (c.closeFrame) {
      // The close frame is given 2 s.
      ender.sendClose(2s);
    } else {
      ender.drop();
    }
    std::vector<Message> seen;
    EXPECT_TRUE(other.waitEnd(10s, &seen));
    EXPECT_TRUE(seen.empty());
    for (const std::string& frame : other.controlFrames()) EXPECT_NE(frame, "ping");
    EXPECT_TRUE(korvane::test::waitFor([&] { return relay_->counts().tunnels == 0; }));
  }
  EXPECT_TRUE(logged("Tunnel closed: device \"SERIAL\""));
}

TEST_F(RelayNet, LastBytesBeforeAnEndArriveInFull) {
  // The device side sends its last megabyte and ends its side, while the client is still
  // sending: the client must still get every byte, however much of its own data the relay has
  // not read when it ends the client's link.
  Agent agent = registerAgent("SERIAL", kAlpha);
  Tunnel t = openTunnel(agent, "SERIAL", kAlpha);
  ASSERT_TRUE(t.client && t.device);
  const std::string last = randomBytes(1 << 20, 3);
  // The client keeps sending 4 MiB of chatter while it reads the device's 1 MiB.
  const std::string chatter = randomBytes(4 << 20, 4);
  auto atClient = std::async(std::launch::async,
                             [&] { return t.client->exchange(chatter, last.size()); });
  // 1 MiB goes out in 64 messages of 16384 bytes, and then the device side stops sending.
  for (std::size_t at = 0; at < last.size(); at += 16384) {
    ASSERT_TRUE(t.device->sendBinary(std::string_view(last).substr(at, 16384)));
  }
  t.device->shutdownSend();
  const auto result = atClient.get();
  ASSERT_EQ(result.received.size(), last.size()) << result.problem;
  EXPECT_TRUE(result.received == last);
  EXPECT_TRUE(t.client->waitEnd(10s));
}

TEST_F(RelayNet, UnjoinedClientIsClosedAfterThePairTimeout) {
  // The device side never joins, so after 500 ms the relay ends the client and clears the wait. A
  // device side arriving later gets 404.
  start([](ServerOptions& o) { o.pairTimeout = 500ms; });
  Agent agent = registerAgent("SERIAL", kAlpha);
  auto client = open(clientTarget(agent.port, kAlpha));
  ASSERT_TRUE(client.link) << client.error;
  const std::string connId = readTunnelOpen(*agent.link);
  EXPECT_TRUE(client.link->waitEnd(10s));
  EXPECT_TRUE(korvane::test::waitFor([&] { return relay_->counts().pending == 0; }));
  // The device side coming late finds nothing to join.
  EXPECT_EQ(open(deviceTarget("SERIAL", connId, kAlpha)).status, 404u);
  EXPECT_TRUE(logged("Tunnel not joined in time"));
}

TEST_F(RelayNet, OversizedTunnelMessageEndsTheTunnel) {
  // A message of exactly 16384 bytes passes. One byte more ends the tunnel for both sides, with
  // nothing passed on.
  start([](ServerOptions& o) { o.maxMessage = 16384; });
  Agent agent = registerAgent("SERIAL", kAlpha);
  Tunnel t = openTunnel(agent, "SERIAL", kAlpha);
  expectCarries(t);
  ASSERT_TRUE(t.client->sendBinary(std::string(16384, 'a')));
  EXPECT_EQ(t.device->read().data.size(), 16384u);
  t.client->sendBinary(std::string(16385, 'b'));
  // The client reads meanwhile, as a real one does, so it answers the relay's close at once.
  auto clientEnded = std::async(std::launch::async, [&] { return t.client->waitEnd(10s); });
  std::vector<Message> seen;
  EXPECT_TRUE(t.device->waitEnd(10s, &seen));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(clientEnded.get());
}

TEST_F(RelayNet, TextOnATunnelLinkEndsTheTunnel) {
  Agent agent = registerAgent("SERIAL", kAlpha);
  Tunnel t = openTunnel(agent, "SERIAL", kAlpha);
  expectCarries(t);
  // Any text message on a tunnel link ends the tunnel, even one that looks like a control message.
  ASSERT_TRUE(t.device->sendText("{\"type\":\"tunnel-open\"}"));
  std::vector<Message> seen;
  EXPECT_TRUE(t.client->waitEnd(10s, &seen));
  EXPECT_TRUE(seen.empty()) << "the text was passed on";
}

TEST_F(RelayNet, StopClosesEveryLink) {
  Agent agent = registerAgent("SERIAL", kAlpha);
  Tunnel t = openTunnel(agent, "SERIAL", kAlpha);
  expectCarries(t);
  // A client still waiting for a device side is closed by stop too, and afterwards no new link
  // opens.
  auto waiting = open(clientTarget(agent.port, kAlpha));
  ASSERT_TRUE(waiting.link);
  relay_->stop();
  EXPECT_TRUE(agent.link->waitEnd(10s));
  EXPECT_TRUE(t.client->waitEnd(10s));
  EXPECT_TRUE(t.device->waitEnd(10s));
  EXPECT_TRUE(waiting.link->waitEnd(10s));
  EXPECT_FALSE(open(agentTarget("SERIAL", kAlpha)).link);
}

// ---- refusals and limits ------------------------------------------------------------------

TEST_F(RelayNet, LinksThatDoNotMatchAreRefusedBeforeTheUpgrade) {
  Agent agent = registerAgent("SERIAL", kAlpha);
  Agent other = registerAgent("SERIAL", kBeta);
  ASSERT_TRUE(agent.link && other.link);
  auto client = open(clientTarget(agent.port, kAlpha));
  ASSERT_TRUE(client.link);
  const std::string connId = readTunnelOpen(*agent.link);
  // The first port from 20000 that neither agent holds.
  std::uint16_t unused = 20000;
  while (unused == agent.port || unused == other.port) ++unused;

  // A token not in the set, whether empty or differing only in case, gives 401. A known token that
  // matches nothing (another token's port, a wrong connId or device) gives 404. A malformed
  // request (a port above 65535, an unknown role, a repeated token) gives 400, and a path other
  // than "/" gives 404.
  struct Case {
    const char* name;
    std::string target;
    unsigned status;
  } cases[] = {
      {"client, other token", clientTarget(agent.port, kBeta), 404},
      {"client, unknown token", clientTarget(agent.port, kStranger), 401},
      {"client, empty token", clientTarget(agent.port, ""), 401},
      {"client, no device at port", clientTarget(unused, kAlpha), 404},
      {"device side, wrong connId", deviceTarget("SERIAL", "0123456789abcdef0123456789abcdef", kAlpha), 404},
      {"device side, wrong device", deviceTarget("OTHER", connId, kAlpha), 404},
      {"device side, other token", deviceTarget("SERIAL", connId, kBeta), 404},
      {"device side, unknown token", deviceTarget("SERIAL", connId, kStranger), 401},
      {"agent, unknown token", agentTarget("SERIAL", kStranger), 401},
      {"agent, token in wrong case", agentTarget("SERIAL", "BETA-SECRET"), 401},
      {"bad port", "/?role=adb-client&port=70000&token=" + pct(kAlpha), 400},
      {"unknown role", "/?role=relay&token=" + pct(kAlpha), 400},
      {"repeated token", agentTarget("SERIAL", kAlpha) + "&token=x", 400},
      {"other path", "/ws" + agentTarget("SERIAL", kAlpha).substr(1), 404},
  };
  for (const Case& c : cases) {
    const auto opened = open(c.target);
    EXPECT_EQ(opened.status, c.status) << c.name;
    EXPECT_FALSE(opened.link) << c.name;
  }
  // None of that disturbed the waiting client: the right device side still joins it.
  auto device = open(deviceTarget("SERIAL", connId, kAlpha));
  ASSERT_TRUE(device.link) << device.error;
  ASSERT_TRUE(client.link->sendBinary("still here"));
  EXPECT_EQ(device.link->read().data, "still here");
  EXPECT_TRUE(logged("401 unknown token"));
}

TEST_F(RelayNet, LimitsAreAnsweredWith429) {
  start([](ServerOptions& o) {
    // Three links per token and one waiting client per device.
    o.maxLinksPerToken = 3;
    o.maxPendingPerDevice = 1;
  });
  Agent agent = registerAgent("SERIAL", kAlpha);
  auto first = open(clientTarget(agent.port, kAlpha));
  ASSERT_TRUE(first.link) << first.error;
  ASSERT_TRUE(korvane::test::waitFor([&] { return relay_->counts().pending == 1; }));
  EXPECT_EQ(open(clientTarget(agent.port, kAlpha)).status, 429u);  // one waits already
  // The alpha agent, the waiting client and this link make the token's three links.
  auto other = open(agentTarget("OTHER", kAlpha));                  // third link of the token
  ASSERT_TRUE(other.link) << other.error;
  EXPECT_EQ(open(agentTarget("MORE", kAlpha)).status, 429u);        // a fourth
  EXPECT_TRUE(registerAgent("SERIAL", kBeta).link);                 // other tokens are not held up
  other.link->drop();
  // The freed place is retried until the relay has counted the dropped link out.
  EXPECT_TRUE(korvane::test::waitFor([&] {
    auto again = open(agentTarget("MORE", kAlpha));
    return again.status == 101;
  }));
}

TEST_F(RelayNet, ReloadAdmitsNewTokensAndDropsRemovedOnes) {
  Agent agent = registerAgent("SERIAL", kAlpha);
  ASSERT_TRUE(agent.link);
  // The new set removes kAlpha and adds kStranger. An empty string from reload means success.
  writeTokens(kStranger + "\n");
  EXPECT_EQ(relay_->reload(), "");
  EXPECT_EQ(open(agentTarget("X", kAlpha)).status, 401u);
  Agent admitted = registerAgent("X", kStranger);
  EXPECT_TRUE(admitted.link);
  // kAlpha's agent is still registered, but a new client using kAlpha is refused.
  EXPECT_EQ(open(clientTarget(agent.port, kAlpha)).status, 401u);
  // Links already open stay.
  EXPECT_EQ(relay_->counts().agents, 2u);

  // The digest is not valid hex, so reload reports an error and keeps the previous set.
  writeTokens("sha256:nothex\n");
  EXPECT_NE(relay_->reload(), "");
  EXPECT_TRUE(registerAgent("Y", kStranger).link);  // the previous set still holds
}

// ---- plain HTTP, health and hostile input -------------------------------------------------

TEST_F(RelayNet, HealthAndOtherPlainRequests) {
  auto health = test::httpGet(port_, "/healthz");
  EXPECT_EQ(health.status, 200u) << health.error;
  // The health request counts as a connection itself, so an idle relay reports 1.
  EXPECT_EQ(health.body, "{\"agents\":0,\"connections\":1,\"pending\":0,\"tunnels\":0}\n");

  Agent agent = registerAgent("SERIAL", kAlpha);
  auto client = open(clientTarget(agent.port, kAlpha));
  ASSERT_TRUE(client.link);
  // The agent, the waiting client and the request itself.
  ASSERT_TRUE(korvane::test::waitFor([&] {
    // The agent and the waiting client make 2. The health request adds one more, giving 3.
    return relay_->counts().pending == 1 && relay_->counts().connections == 2;
  }));
  health = test::httpGet(port_, "/healthz");
  EXPECT_EQ(health.body, "{\"agents\":1,\"connections\":3,\"pending\":1,\"tunnels\":0}\n");

  // A plain GET of "/" or of a valid agent target gets 426. Any other path gets 404.
  EXPECT_EQ(test::httpGet(port_, "/").status, 426u);
  EXPECT_EQ(test::httpGet(port_, "/other").status, 404u);
  EXPECT_EQ(test::httpGet(port_, agentTarget("SERIAL", kAlpha)).status, 426u);
}

TEST_F(RelayNet, PlainModeCarriesTunnelsToo) {
  start([](ServerOptions& o) { o.plain = true; });
  Agent agent = registerAgent("SERIAL", kAlpha);
  Tunnel t = openTunnel(agent, "SERIAL", kAlpha);
  ASSERT_TRUE(t.client && t.device);
  // Plain mode: after start, clientOptions_ speaks plain WebSocket, and httpGet uses it too.
  const std::string up = randomBytes(1 << 20, 5), down = randomBytes(1 << 20, 6);
  auto atDevice = std::async(std::launch::async, [&] { return t.device->exchange(down, up.size()); });
  const auto atClient = t.client->exchange(up, down.size());
  EXPECT_TRUE(atClient.received == down);
  EXPECT_TRUE(atDevice.get().received == up);
  EXPECT_EQ(test::httpGet(port_, "/healthz", clientOptions_).status, 200u);
}

TEST_F(RelayNet, HostileBytesAreAnsweredOrClosedWithoutHarm) {
  struct Case {
    const char* name;
    bool plain;
    std::string bytes;
    // Each case gives the bytes sent raw and whether the relay runs plain. The server must close
    // in every case, after sending the expected start of a reply if there is one.
    const char* reply;  // start of the expected answer; empty: only the close
  } cases[] = {
      {"garbage instead of TLS", false, std::string(3000, '\x16'), ""},
      {"HTTP instead of TLS", false, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"garbage request", true, "\x01\x02\x03 nonsense\r\n\r\n", "HTTP/1.1 400"},
      {"oversized header", true,
       "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n", "HTTP/1.1 431"},
      {"upgrade with a body", true,
       "GET /?role=agent&deviceId=x&token=t HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400"},
      {"bytes after the upgrade request", true,
       "GET /?role=agent&deviceId=x&token=t HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
       "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n\x82\x05hello",
       "HTTP/1.1 400"},
      {"upgrade without a key", true,
       "GET /?role=agent&deviceId=x&token=" + pct(kAlpha) +
           " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 400"},
      {"silence", false, "", ""},
  };
  bool plainNow = false;
  // A 1 s handshake timeout makes silence and half requests end quickly. The relay is restarted
  // only when a case needs the other mode, which with this case order happens twice.
  start([](ServerOptions& o) { o.handshakeTimeout = 1s; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.plain != plainNow) {
      plainNow = c.plain;
      start([&](ServerOptions& o) {
        o.handshakeTimeout = 1s;
        o.plain = plainNow;
      });
    }
    // Each exchange is given up to 15 s.
    const auto reply = test::rawExchange(port_, c.bytes, 15s);
    EXPECT_TRUE(reply.connected);
    EXPECT_TRUE(reply.closedByServer);
    EXPECT_EQ(reply.data.substr(0, std::string_view(c.reply).size()), c.reply) << reply.data;
  }
  // The relay still serves, and nothing of the above stays open.
  Agent agent = registerAgent("SERIAL", kAlpha);
  EXPECT_TRUE(agent.link);
  // Only the agent just registered should remain, so none of the hostile connections is left open.
  EXPECT_TRUE(korvane::test::waitFor([&] { return relay_->counts().connections == 1; }));
}

}  // namespace
}  // namespace korvane::relay
