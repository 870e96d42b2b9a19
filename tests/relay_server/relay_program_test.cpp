// The built korvane-relay program: its command line, its start-up line, signals and exit codes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_link.hpp"
#include "test_support.hpp"

// The process environment, handed to posix_spawn so the relay runs with the same variables as the
// test.
extern char** environ;

namespace korvane::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program run with argv (never a shell line), its standard output and error on pipes.
class Program {
 public:
  // Standard input is opened on /dev/null, so any read of it by the relay sees end of file at
  // once; both pipes are created close-on-exec, and only the dup2 copies on descriptors 1 and 2
  // stay open in the relay.
  explicit Program(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    std::string program = KORVANE_RELAY_PROGRAM;
    argv.push_back(program.data());
    // argv needs mutable char pointers; these copies, and program, stay alive until posix_spawn
    // has returned.
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn, not posix_spawnp, so KORVANE_RELAY_PROGRAM must be a path, not a name looked up
    // in PATH.
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends are already closed, so once the relay exits, poll reports hang-up
    // and read returns 0, which lets pump report that nothing more can come.
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot run " + program);
  }

  // The relay is killed only if wait has not reaped it; the blocking waitpid then reaps it so no
  // zombie is left.
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads standard output until it holds a whole line that contains `text`; returns that line.
  std::optional<std::string> waitForLine(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      std::size_t start = 0;
      // Only whole lines are matched; a trailing piece without a newline waits for more input.
      // Each pass rescans from the start, so a later call returns the first matching line ever
      // written.
      for (std::size_t nl; (nl = stdout_.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = stdout_.substr(start, nl - start);
        if (line.find(text) != std::string::npos) return line;
      }
      // Gives up when pump reports time up or hang-up with no new data.
      if (!pump(deadline)) return std::nullopt;
    }
  }

  // Waits for the exit; the exit code, or -1 on timeout or death by a signal.
  int wait(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
      int status = 0;
      // WNOHANG keeps this a poll; the 20 ms pump between checks drains the pipes so the relay is
      // not held up writing to a full pipe.
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        break;
      }
      if (Clock::now() > deadline) return -1;
      pump(Clock::now() + 20ms);
    }
    // Collect what is left in the pipes.
    while (pump(Clock::now() + 200ms)) {
    }
    // Death by a signal and a timeout both give -1, so callers cannot tell them apart.
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  // Reads whatever arrives before `deadline`; false when nothing more can come or time is up.
  bool pump(Clock::time_point deadline) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Timeout, or a poll error such as an interrupted call, counts as no data.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    bool got = false;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included so hang-up is read too; that read returns 0 and leaves got false.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(n));
        got = true;
      }
    }
    return got;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::optional<int> status_;
  std::string stdout_, stderr_;
};

class RelayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, giving each test its own directory.
    std::string pattern = std::filesystem::temp_directory_path() / "korvane-relay-prog-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
    // The token file holds a line starting with # and then kToken; the serving test expects kToken
    // to be accepted.
    std::ofstream(dir_ + "/tokens") << "# one token\n" << kToken << "\n";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Port 0 lets the system choose a free port; the chosen port is read back from the start-up line
  // and the port file.
  std::vector<std::string> serveArgs() const {
    return {"--listen", "127.0.0.1:0", "--cert", korvane::test::certPath("server.pem"), "--key",
            korvane::test::certPath("server-key.pem"), "--tokens", dir_ + "/tokens", "--threads",
            "2", "--port-file", dir_ + "/port"};
  }

  static std::uint16_t portOf(const std::string& line) {
    const auto colon = line.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  }

  const std::string kToken = "program-token-1f9a";
  std::string dir_;
};

// The help text goes to standard output and exits 0.
TEST_F(RelayProgram, HelpListsEveryOption) {
  Program relay({"--help"});
  EXPECT_EQ(relay.wait(), 0);
  for (const char* option :
       {"--listen", "--cert", "--key", "--plain", "--tokens", "--any-token", "--port-range",
        "--threads", "--pair-timeout", "--handshake-timeout", "--tcp-keepalive", "--max-message",
        "--max-pending-per-device", "--max-links-per-token", "--max-connections", "--max-header",
        "--log-level", "--port-file", "--help", "--version", "SIGTERM", "SIGHUP", "/healthz"}) {
    EXPECT_NE(relay.out().find(option), std::string::npos) << option;
  }
}

// Usage errors are expected to exit 2, and start-up failures such as files, keys or binding to
// exit 1; the last case uses a documentation-range address that the test expects no local
// interface to own.
TEST_F(RelayProgram, UnusableStartsExitWithAReason) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  } cases[] = {
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"--tokens", dir_ + "/tokens"}, 2, "TLS needs --cert FILE and --key FILE"},
      {{"--listen", "127.0.0.1:0", "--cert", dir_ + "/missing.pem", "--key", dir_ + "/missing.pem",
        "--tokens", dir_ + "/tokens"},
       1, "cannot load certificate chain"},
      {{"--listen", "127.0.0.1:0", "--cert", korvane::test::certPath("server.pem"), "--key",
        korvane::test::certPath("rogue-key.pem"), "--tokens", dir_ + "/tokens"},
       1, "cannot load private key"},
      {{"--listen", "127.0.0.1:0", "--plain", "--tokens", dir_ + "/none"}, 1,
       "cannot read tokens file"},
      {{"--listen", "203.0.113.7:0", "--plain", "--any-token"}, 1, "cannot listen on 203.0.113.7:0"},
  };
  for (const Case& c : cases) {
    Program relay(c.args);
    EXPECT_EQ(relay.wait(), c.code) << c.error;
    EXPECT_NE(relay.err().find(c.error), std::string::npos) << relay.err();
  }
}

TEST_F(RelayProgram, ServesUntilAStopSignalThenExitsCleanly) {
  // Each signal gets a fresh process, so both stop paths are checked from the same start.
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    Program relay(serveArgs());
    const auto line = relay.waitForLine("listening on ");
    ASSERT_TRUE(line) << relay.err();
    // rfind with position 0 only matches at the start, so this checks the line begins with the
    // prefix.
    EXPECT_EQ(line->rfind("listening on 127.0.0.1:", 0), 0u) << *line;
    const std::uint16_t port = portOf(*line);
    std::ifstream portFile(dir_ + "/port");
    int written = 0;
    portFile >> written;
    EXPECT_EQ(written, port);

    const auto health = test::httpGet(port, "/healthz");
    EXPECT_EQ(health.status, 200u) << health.error;

    auto agent = test::TestLink::open(port, "/?role=agent&deviceId=SERIAL&token=" + test::pct(kToken));
    ASSERT_TRUE(agent.link) << agent.error;
    ASSERT_TRUE(agent.link->sendText(R"({"deviceId":"SERIAL","model":"m","type":"register"})"));
    const auto ack = agent.link->read();
    // The first agent to register is expected to get remote port 20000.
    EXPECT_EQ(ack.data, R"({"remotePort":20000,"type":"register-ack"})");
    // A wrong token is refused with 401, so no upgrade takes place.
    EXPECT_EQ(test::TestLink::open(port, "/?role=agent&deviceId=SERIAL&token=wrong").status, 401u);

    relay.signal(sig);
    EXPECT_EQ(relay.wait(), 0) << relay.err();
    EXPECT_TRUE(agent.link->waitEnd(5s));
    EXPECT_NE(relay.err().find("Agent online"), std::string::npos) << relay.err();
    EXPECT_NE(relay.err().find("Stopped"), std::string::npos) << relay.err();
    // The token must not show up anywhere in the log on standard error.
    EXPECT_EQ(relay.err().find(kToken), std::string::npos) << "token in the log";
  }
}

TEST_F(RelayProgram, HangupRereadsTheTokensFile) {
  Program relay(serveArgs());
  const auto line = relay.waitForLine("listening on ");
  ASSERT_TRUE(line) << relay.err();
  const std::uint16_t port = portOf(*line);
  const std::string target = "/?role=agent&deviceId=D&token=";
  // Before the reload, the token "later" is unknown.
  EXPECT_EQ(test::TestLink::open(port, target + "later").status, 401u);
  // The file is truncated, so after the reload only "later" remains and kToken is refused below.
  std::ofstream(dir_ + "/tokens", std::ios::trunc) << "later\n";
  relay.signal(SIGHUP);
  // The reload happens asynchronously after SIGHUP, so waitFor retries until the upgrade succeeds
  // with status 101.
  EXPECT_TRUE(korvane::test::waitFor([&] { return test::TestLink::open(port, target + "later").status == 101; }));
  EXPECT_EQ(test::TestLink::open(port, target + test::pct(kToken)).status, 401u);
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait(), 0);
  // The log reports the count of tokens read, one here.
  EXPECT_NE(relay.err().find("Reloaded: 1 tokens"), std::string::npos) << relay.err();
}

}  // namespace
}  // namespace korvane::relay
