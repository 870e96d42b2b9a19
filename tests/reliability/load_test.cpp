// Load: many concurrent connections through one connect mode and one relay, many sequential
// short ones, and many idle agent links on one relay. CTest runs modest sizes; soak.sh sets the
// KORVANE_SOAK_* variables for the full ones (200 concurrent, 2 000 sequential, 5 000 agents).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "relay/relay_link.hpp"
#include "rig.hpp"
#include "test_support.hpp"
#include "traffic.hpp"

namespace korvane::reliability {
namespace {

namespace asio = boost::asio;

// Lets this process and its children hold many sockets at once.
void raiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

class Load : public ::testing::Test {
 protected:
  static Rig::Options options() {
    Rig::Options o;
    // Many clients may wait for their device side at once on a busy machine.
    o.relayArgs = {"--pair-timeout", "300", "--max-pending-per-device", "100000"};
    return o;
  }
  Load() : rig_(options()) {}

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    raiseOpenFilesLimit();
    ASSERT_EQ(rig_.startRelay(), "");
    ASSERT_EQ(rig_.startProgram(), "");
    ASSERT_NE(rig_.shareAndConnect(), 0);
    ASSERT_TRUE(rig_.waitAgents(1)) << rig_.allLogs() << rig_.relayErrors();
    idle_ = countsOf(rig_.programPid());
  }

  bool backToIdle(ProcessCounts* now) {
    return test::waitFor(
        [&] {
          *now = countsOf(rig_.programPid());
          // At most: a helper thread still finishing when the idle counts were taken may be
          // gone by now; what load leaves behind shows as more.
          return now->threads <= idle_.threads && now->fds <= idle_.fds;
        },
        120s);
  }

  Rig rig_;
  ProcessCounts idle_;
};

TEST_F(Load, ConcurrentConnectionsKeepEveryByte) {
  const long connections = sizeSetting("CONCURRENT", 50);
  const long bytes = sizeSetting("CONCURRENT_BYTES", 256 * 1024);
  std::vector<std::string> problems(static_cast<std::size_t>(connections));
  std::vector<std::thread> clients;
  for (long i = 0; i < connections; ++i)
    clients.emplace_back([&, i] {
      problems[static_cast<std::size_t>(i)] =
          echoRoundTrip(rig_.entryPort(), 100 + i, static_cast<std::size_t>(bytes));
    });
  for (auto& t : clients) t.join();
  long failed = 0;
  for (long i = 0; i < connections; ++i) {
    const auto& problem = problems[static_cast<std::size_t>(i)];
    if (!problem.empty() && ++failed <= 5) ADD_FAILURE() << "connection " << i << ": " << problem;
  }
  EXPECT_EQ(failed, 0) << "of " << connections << "\n" << rig_.allLogs() << rig_.relayErrors();

  ProcessCounts now;
  EXPECT_TRUE(backToIdle(&now)) << "threads " << now.threads << " (idle " << idle_.threads
                                << "), descriptors " << now.fds << " (idle " << idle_.fds << ")";
}

TEST_F(Load, SequentialShortConnectionsLeaveNothingBehind) {
  const long total = sizeSetting("SEQUENTIAL", 300);
  // Allocator arenas and caches settle during the first connections; growth counts after them.
  const long warmUp = std::min<long>(30, total / 10);
  ProcessCounts settled{}, now{};
  for (long i = 0; i < total; ++i) {
    ASSERT_EQ(echoRoundTrip(rig_.entryPort(), 5000 + i, 100), "") << "connection " << i << "\n" << rig_.allLogs();
    if (i + 1 == warmUp) {
      ASSERT_TRUE(backToIdle(&now));
      settled = now;
    }
  }
  EXPECT_TRUE(backToIdle(&now)) << "threads " << now.threads << " (idle " << idle_.threads
                                << "), descriptors " << now.fds << " (idle " << idle_.fds << ")";
  const long growth = now.rssKiB - settled.rssKiB;
  std::printf("%ld sequential connections: resident memory %ld KiB after %ld, %ld KiB at the end\n",
              total, settled.rssKiB, warmUp, now.rssKiB);
  RecordProperty("rss_growth_kib", static_cast<int>(growth));
  // A leak of even 4 KiB per connection would show well above this over 2 000 connections.
  if (!kSanitized) {
    EXPECT_LT(growth, 4096 + total) << "KiB of resident memory gained over " << total - warmUp
                                    << " connections";
  }
}

// Idle registered agents: what each costs the relay.
TEST(RelayLoad, IdleAgentLinksCostLittleMemory) {
  ::signal(SIGPIPE, SIG_IGN);
  raiseOpenFilesLimit();
  const long agents = sizeSetting("AGENTS", 500);
  Rig::Options options;
  options.portRange = "20000-29999";
  options.relayArgs = {"--max-links-per-token", std::to_string(agents + 100), "--max-connections",
                       std::to_string(agents + 100), "--threads", "2"};
  Rig rig(options);
  ASSERT_EQ(rig.startRelay(), "");
  const long before = countsOf(rig.relayPid()).rssKiB;

  // Every link on one network thread of this process, as many opening at once as the relay's
  // backlog comfortably takes.
  // The test CA as the system's trusted roots, read once for every link.
  ::setenv("SSL_CERT_FILE", test::certPath("ca.pem").c_str(), 1);
  LinkOptions link;
  link.roots = [roots = systemRootCertificates()] { return roots; };
  asio::io_context io{1};
  std::vector<std::unique_ptr<RelayLink>> links(static_cast<std::size_t>(agents));
  std::atomic<long> registered{0}, failed{0};
  std::string firstError;
  const std::string base = "wss://localhost:" + std::to_string(rig.relayPort());
  auto one = [&](long i) -> asio::awaitable<void> {
    const std::string id = "idle-" + std::to_string(i);
    auto opened = co_await RelayLink::open(base + "/?role=agent&deviceId=" + id + "&token=" +
                                               "rel%20token%26%3D%2F%2B%E4%B8%AD",
                                           link);
    if (auto* error = std::get_if<std::string>(&opened)) {
      if (failed++ == 0) firstError = *error;
      co_return;
    }
    auto& l = links[static_cast<std::size_t>(i)];
    l = std::make_unique<RelayLink>(std::move(std::get<RelayLink>(opened)));
    const std::string reg = R"({"deviceId":")" + id + R"(","model":"Idle","type":"register"})";
    if (co_await l->sendText(reg)) {
      ++failed;
      co_return;
    }
    for (;;) {
      const LinkEvent event = co_await l->receive();
      if (event.kind == LinkEvent::Kind::Text && event.text().find("register-ack") != std::string_view::npos) {
        ++registered;
        co_return;
      }
      if (event.kind == LinkEvent::Kind::End || event.kind == LinkEvent::Kind::Error) {
        ++failed;
        co_return;
      }
    }
  };
  constexpr long kBatch = 64;
  for (long start = 0; start < agents; start += kBatch) {
    for (long i = start; i < std::min(agents, start + kBatch); ++i) asio::co_spawn(io, one(i), asio::detached);
    io.restart();
    io.run();
  }
  EXPECT_EQ(failed.load(), 0) << firstError;
  ASSERT_EQ(registered.load(), agents);
  EXPECT_TRUE(rig.waitAgents(agents)) << rig.relayHealth().dump();

  const long after = countsOf(rig.relayPid()).rssKiB;
  const double perLink = double(after - before) / double(agents);
  std::printf("%ld idle agent links: relay resident memory %ld KiB -> %ld KiB, %.1f KiB per link\n",
              agents, before, after, perLink);
  RecordProperty("relay_kib_per_idle_agent", static_cast<int>(perLink));
  // Asio's TLS stream keeps two 17 KiB record buffers and OpenSSL's pair of 17 KiB BIO buffers
  // for as long as the connection lives: 68 KiB of every TLS link. Beyond that floor a link may
  // cost a little; anything kept per message or per handshake shows as far more.
  if (!kSanitized) {
    EXPECT_LT(perLink, 96.0) << "KiB of relay memory per idle agent link";
  }

  // Dropping them all: the relay sees every one go.
  links.clear();
  EXPECT_TRUE(rig.waitAgents(0)) << rig.relayHealth().dump();
}

}  // namespace
}  // namespace korvane::reliability
