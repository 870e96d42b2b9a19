// Faults while the system carries traffic: the relay dies and comes back, the ADB server stops
// and starts, a client vanishes mid-transfer, a client or a server stops reading. The program and
// korvane-relay run as the user runs them (child processes); sizes can be raised for long runs
// through the KORVANE_SOAK_* variables (tests/reliability/soak.sh).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "adb_harness.hpp"
#include "rig.hpp"
#include "test_support.hpp"
#include "traffic.hpp"

namespace korvane::reliability {
namespace {

using Clock = std::chrono::steady_clock;

// The program with both roles running through the relay, and its idle thread and descriptor
// counts, taken once the device is online and before any tunnel.
class Faults : public ::testing::Test {
 protected:
  explicit Faults(Rig::Options options = {}) : rig_(std::move(options)) {}

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(rig_.startRelay(), "");
    ASSERT_EQ(rig_.startProgram(), "");
    ASSERT_NE(rig_.shareAndConnect(), 0);
    ASSERT_TRUE(rig_.waitAgents(1)) << rig_.allLogs() << rig_.relayErrors();
    idle_ = countsOf(rig_.programPid());
  }

  // Waits until the program is back to (at most) its idle threads and descriptors.
  void expectBackToIdle(const char* when) {
    ProcessCounts now;
    const bool back = test::waitFor(
        [&] {
          now = countsOf(rig_.programPid());
          // Not above: a helper thread that was still finishing when the idle counts were
          // taken may be gone by now; what a fault leaves behind shows as more.
          return now.threads <= idle_.threads && now.fds <= idle_.fds;
        },
        60s);
    EXPECT_TRUE(back) << when << ": threads " << now.threads << " (idle " << idle_.threads
                      << "), descriptors " << now.fds << " (idle " << idle_.fds << ")\n"
                      << rig_.allLogs();
  }

  Rig rig_;
  ProcessCounts idle_;
};

TEST_F(Faults, RelayKilledAndRestartedWhileTunnelsCarryData) {
  const long cycles = sizeSetting("RELAY_CYCLES", 5);
  const long streams = sizeSetting("RELAY_STREAMS", 3);
  const std::string failedLine = rig_.options().serial + ": 中继连接失败：";
  ASSERT_EQ(echoRoundTrip(rig_.entryPort(), 1, 256 * 1024), "") << rig_.allLogs();

  double slowestReturn = 0;
  for (long cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    std::vector<std::unique_ptr<EchoStream>> running;
    for (long i = 0; i < streams; ++i)
      running.push_back(std::make_unique<EchoStream>(rig_.entryPort(), 1000 * cycle + i));
    // Every stream is carrying data before the relay goes.
    ASSERT_TRUE(test::waitFor([&] {
      for (const auto& s : running)
        if (s->verified() < 64 * 1024 && !s->ended()) return false;
      return true;
    }, 60s));
    for (const auto& s : running) ASSERT_FALSE(s->ended()) << rig_.allLogs();

    rig_.killRelay();
    // Every ADB client sees its connection end; none is left hanging.
    EXPECT_TRUE(test::waitFor([&] {
      for (const auto& s : running)
        if (!s->ended()) return false;
      return true;
    }, 60s)) << rig_.allLogs();
    for (const auto& s : running) EXPECT_EQ(s->problem(), "");

    if (cycle == 0) {
      // While the relay is away the agent tries again in its own rhythm, not in a rush: two
      // failed attempts lie at least 3 s apart (2 s in the log's whole-second stamps).
      const auto before = rig_.rawLogs();
      std::vector<std::string> failures;
      ASSERT_TRUE(test::waitFor([&] {
        failures.clear();
        for (const auto& line : Rig::linesSince(before, rig_.rawLogs()))
          if (line.find(failedLine) != std::string::npos) failures.push_back(line);
        return failures.size() >= 2;
      }, 60s)) << rig_.allLogs();
      auto seconds = [](const std::string& line) {
        return std::stoi(line.substr(0, 2)) * 3600 + std::stoi(line.substr(3, 2)) * 60 +
               std::stoi(line.substr(6, 2));
      };
      const int apart = (seconds(failures[1]) - seconds(failures[0]) + 86400) % 86400;
      EXPECT_GE(apart, 2) << failures[0] << "\n" << failures[1];
    }

    const auto atRestart = rig_.rawLogs();
    const auto restarted = Clock::now();
    ASSERT_EQ(rig_.startRelay(), "");
    // The agent comes back by itself, at its next attempt.
    ASSERT_TRUE(rig_.waitAgents(1)) << rig_.allLogs() << rig_.relayErrors();
    slowestReturn = std::max(slowestReturn, std::chrono::duration<double>(Clock::now() - restarted).count());
    const auto since = Rig::linesSince(atRestart, rig_.rawLogs());
    // An attempt under way while the relay came up may still fail; the one after may not.
    EXPECT_LE(Rig::countLines(since, failedLine), 1) << rig_.allLogs();

    // New connections go through again, byte for byte.
    EXPECT_EQ(echoRoundTrip(rig_.entryPort(), 7777 + cycle, 128 * 1024), "") << rig_.allLogs();
  }
  std::printf("relay restarts: %ld cycles, device back online at most %.1f s after the relay\n",
              cycles, slowestReturn);
  RecordProperty("slowest_agent_return_ms", static_cast<int>(slowestReturn * 1000));
  expectBackToIdle("after the relay restarts");
}

TEST_F(Faults, RunningOutOfDescriptorsPassesOnceConnectionsEnd) {
  // A sanitizer's runtime opens descriptors of its own (reports, symbolising), so starving the
  // process of them tests the runtime rather than the program.
  if (kSanitized) GTEST_SKIP() << "not meaningful under a sanitizer";
  // Room for a few more descriptors than the program holds when idle; a crowd of clients that
  // stay connected then uses them all up, down to the accepting of the next connection.
  // Only the soft limit moves: raising a hard limit again takes a privilege tests may not have.
  rlimit old{};
  ASSERT_EQ(::prlimit(rig_.programPid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit limit{static_cast<rlim_t>(idle_.fds + 6), old.rlim_max};
  ASSERT_EQ(::prlimit(rig_.programPid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  {
    std::vector<std::unique_ptr<Client>> crowd;
    for (int i = 0; i < 40; ++i) {
      crowd.push_back(std::make_unique<Client>(rig_.entryPort()));
      crowd.back()->send(serviceRequests("ECHO"));
    }
    EXPECT_EQ(rig_.waitLog("本机连接监听失败："), "本机连接监听失败：Too many open files (os error 24)")
        << rig_.allLogs();
  }
  ASSERT_EQ(::prlimit(rig_.programPid(), RLIMIT_NOFILE, &old, nullptr), 0);
  expectBackToIdle("after the crowd left");
  // Connect mode still accepts: the shortage passed with the connections that caused it.
  EXPECT_EQ(echoRoundTrip(rig_.entryPort(), 3, 64 * 1024), "") << rig_.allLogs();
  EXPECT_TRUE(rig_.status().value("clientRunning", false));
}

// Share mode's tunnels reach a real ADB server, which is stopped and started again.
class AdbServerFaults : public Faults {
 protected:
  static Rig::Options withRealAdb() {
    adbWork_ = std::make_unique<test::TempDir>();
    adbServer_ = std::make_unique<test::AdbServer>(adbWork_->path());
    Rig::Options options;
    options.adbPort = adbServer_->port();
    return options;
  }
  AdbServerFaults() : Faults(withRealAdb()) {}
  ~AdbServerFaults() override {
    adbServer_.reset();
    adbWork_.reset();
  }

  void SetUp() override {
    ASSERT_EQ(adbServer_->start(), "");
    Faults::SetUp();
  }

  // "host:version" through the tunnel, as an ADB client asks first; the server's answer.
  std::string hostVersion() {
    Client c(rig_.entryPort());
    c.send("000chost:version");
    std::string answer = c.read(12, 60s);
    c.reset();
    return answer;
  }

  static inline std::unique_ptr<test::TempDir> adbWork_;
  static inline std::unique_ptr<test::AdbServer> adbServer_;
};

TEST_F(AdbServerFaults, TunnelsFailWhileItIsDownAndWorkAgainAfter) {
  EXPECT_EQ(hostVersion().substr(0, 8), "OKAY0004");
  ASSERT_EQ(adbServer_->adb({"kill-server"}).exitCode, 0);
  ASSERT_TRUE(test::waitFor([&] { return !Client(adbServer_->port()).connected(); }, 30s));

  // The remote client's connection ends without a byte; the sharing side says why.
  Client c(rig_.entryPort());
  c.send("000chost:version");
  EXPECT_EQ(c.read(12, 60s), "");
  EXPECT_TRUE(c.waitClosed(60s));
  EXPECT_EQ(rig_.waitLog(": 本地 ADB 服务不可用："),
            rig_.options().serial + ": 本地 ADB 服务不可用：Connection refused (os error 111)")
      << rig_.allLogs();

  ASSERT_EQ(adbServer_->start(), "");
  EXPECT_EQ(hostVersion().substr(0, 8), "OKAY0004") << rig_.allLogs();
  expectBackToIdle("after the ADB server came back");
}

// Memory of a process while a test runs: the largest resident size seen.
class PeakMemory {
 public:
  explicit PeakMemory(pid_t pid) : pid_(pid), start_(countsOf(pid).rssKiB), peak_(start_) {}
  void sample() { peak_ = std::max(peak_, countsOf(pid_).rssKiB); }
  long growthKiB() const { return peak_ - start_; }

 private:
  pid_t pid_;
  long start_, peak_;
};

// Bounds on memory growth while a gibibyte is offered to a tunnel that cannot pass it on. Each
// side holds at most one chunk per direction; what else grows is TLS and socket buffers.
constexpr long kProgramGrowthKiB = 48 * 1024;
constexpr long kRelayGrowthKiB = 48 * 1024;
constexpr std::uint64_t kOffered = 1ull << 30;

TEST_F(Faults, ClientThatVanishesMidTransferEndsItsTunnel) {
  const struct {
    const char* name;
    bool upload;  // the client sends (to the stand-in's sink) or receives (from its source)
  } cases[] = {{"upload", true}, {"download", false}};
  const std::uint64_t moved = static_cast<std::uint64_t>(sizeSetting("VANISH_MIB", 64)) << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeakMemory program(rig_.programPid()), relay(rig_.relayPid());
    const auto logsBefore = rig_.rawLogs();
    {
      Client client(rig_.entryPort());
      const std::uint64_t sunkBefore = rig_.adb().sinkBytes();
      if (c.upload) {
        ASSERT_TRUE(client.openService("SINK"));
        const std::string piece = patternBytes(5, 0, 1 << 20);
        // Up to a gibibyte, until `moved` bytes have arrived: then the client vanishes.
        for (std::uint64_t sent = 0; sent < kOffered && rig_.adb().sinkBytes() - sunkBefore < moved;
             sent += piece.size()) {
          ASSERT_TRUE(client.send(piece));
          program.sample();
          relay.sample();
        }
      } else {
        ASSERT_TRUE(client.openService("SOURCE 9 " + std::to_string(kOffered)));
        for (std::uint64_t got = 0; got < moved;) {
          const std::string piece = client.read(1 << 20, 60s);
          ASSERT_EQ(piece, patternBytes(9, got, piece.size()));
          ASSERT_FALSE(piece.empty());
          got += piece.size();
          program.sample();
          relay.sample();
        }
      }
      client.reset();
    }
    // Both tunnels end, and the stand-in's connection with them.
    EXPECT_TRUE(test::waitFor([&] {
      const auto since = Rig::linesSince(logsBefore, rig_.rawLogs());
      return Rig::countLines(since, "远程 ADB 隧道已关闭") == 1 &&
             Rig::countLines(since, ": 设备隧道已关闭") == 1 && rig_.adb().active() == 0;
    }, 60s)) << rig_.allLogs();
    if (!kSanitized) {
      EXPECT_LT(program.growthKiB(), kProgramGrowthKiB);
      EXPECT_LT(relay.growthKiB(), kRelayGrowthKiB);
    }
    std::printf("%s: memory growth while moving %llu MiB: program %ld KiB, relay %ld KiB\n", c.name,
                static_cast<unsigned long long>(moved >> 20), program.growthKiB(), relay.growthKiB());
    expectBackToIdle(c.name);
  }
}

TEST_F(Faults, PeerThatNeverReadsHoldsMemoryBounded) {
  const struct {
    const char* name;
    bool clientStalls;  // the ADB client stops reading; else the ADB server does
  } cases[] = {{"client never reads", true}, {"server never reads", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeakMemory program(rig_.programPid()), relay(rig_.relayPid());
    Client client(rig_.entryPort());
    std::atomic<std::uint64_t> offered{0};
    std::thread writer;
    const std::uint64_t sourceBefore = rig_.adb().sourceBytes();
    if (c.clientStalls) {
      ASSERT_TRUE(client.openService("SOURCE 11 " + std::to_string(kOffered)));
    } else {
      ASSERT_TRUE(client.openService("STALL"));
      writer = std::thread([&] {
        const std::string piece(1 << 20, 'u');
        while (offered < kOffered && client.send(piece)) offered += piece.size();
      });
    }
    auto taken = [&] {
      return c.clientStalls ? rig_.adb().sourceBytes() - sourceBefore : offered.load();
    };
    // The chain takes what its buffers hold, then stops taking more: no progress for 3 s.
    std::uint64_t last = ~0ull;
    auto lastChange = Clock::now();
    test::waitFor([&] {
      program.sample();
      relay.sample();
      const auto now = taken();
      if (now != last) {
        last = now;
        lastChange = Clock::now();
      }
      return Clock::now() - lastChange > 3s || now >= kOffered;
    }, 300s);
    EXPECT_LT(taken(), 256ull << 20) << "a gibibyte offered and nobody reading, yet this much was taken";
    if (!kSanitized) {
      EXPECT_LT(program.growthKiB(), kProgramGrowthKiB);
      EXPECT_LT(relay.growthKiB(), kRelayGrowthKiB);
    }
    std::printf("%s: %llu MiB taken of 1 GiB offered; memory growth: program %ld KiB, relay %ld KiB\n",
                c.name, static_cast<unsigned long long>(taken() >> 20), program.growthKiB(),
                relay.growthKiB());

    if (c.clientStalls) {
      // The stream was only held up: what comes now is the right bytes, in order.
      const std::string piece = client.read(4 << 20, 60s);
      EXPECT_EQ(piece.size(), 4u << 20);
      EXPECT_TRUE(piece == patternBytes(11, 0, piece.size())) << "the held-up stream was damaged";
    }
    if (writer.joinable()) {
      ::shutdown(client.fd(), SHUT_RDWR);  // wakes the writer, blocked in send
      writer.join();
    }
    client.reset();
    if (!c.clientStalls) {
      // Every buffer on the way is full and the sharing side waits for the ADB server to take
      // the next bytes: its tunnel ends when that server reads or lets go. (A server that never
      // does holds its one tunnel; the program cannot tell a stuck server from a slow one.)
      rig_.adb().stop();
      ASSERT_TRUE(rig_.adb().start());
    }
    EXPECT_TRUE(test::waitFor([&] { return rig_.adb().active() == 0; }, 60s));
    expectBackToIdle(c.name);
  }
}

}  // namespace
}  // namespace korvane::reliability
