// Figures for korvane-relay, measured against the built program over loopback TLS:
//   - memory per idle registered agent link (resident set of the relay process),
//   - bulk throughput of one tunnel, both ways at once,
//   - round trip of a small message through a tunnel (client -> device -> client).
// Not a test: it asserts nothing and prints numbers. Usage: relay_server_bench [AGENTS] [plain]
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_link.hpp"
#include "test_support.hpp"

// environ is passed to posix_spawn, so the relay runs with this program's environment.
extern char** environ;

namespace {

using korvane::relay::test::pct;
using korvane::relay::test::TestLink;
using Clock = std::chrono::steady_clock;

// User plus system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  // Fields 14 and 15 are in clock ticks. For example, 250 ticks at 100 ticks per second give 2.5
  // s.
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr(6) drops "VmRSS:"; stol skips the blanks and stops at " kB". The result is -1 if the
    // line is missing.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::uint16_t readPort(const std::string& file) {
  // Polls for up to 500 × 10 ms, about five seconds. A missing or empty file, or a port that is
  // not positive, keeps it waiting, and 0 means it gave up.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    int port = 0;
    if (in >> port && port > 0) return static_cast<std::uint16_t>(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for a non-numeric argument, which measures no links.
  const int agents = argc > 1 ? std::atoi(argv[1]) : 500;
  const bool plain = argc > 2 && std::string(argv[2]) == "plain";
  korvane::relay::test::ClientOptions client;
  client.tls = !plain;
  const std::string dir = std::filesystem::temp_directory_path() / "korvane-relay-bench";
  std::filesystem::create_directories(dir);
  const std::string token = "bench-token";
  std::ofstream(dir + "/tokens") << token << "\n";
  // Removing the old port file keeps readPort from reading a port left by an earlier run.
  std::filesystem::remove(dir + "/port");

  // Listening on port 0 lets the relay pick a free port, which it reports through --port-file.
  std::vector<std::string> args{KORVANE_RELAY_PROGRAM, "--listen", "127.0.0.1:0", "--tokens",
                                dir + "/tokens", "--port-file", dir + "/port", "--log-level",
                                "warn", "--threads", "2"};
  if (plain) {
    args.push_back("--plain");
  } else {
    for (const std::string& a : {std::string("--cert"), korvane::test::certPath("server.pem"),
                                 std::string("--key"), korvane::test::certPath("server-key.pem")}) {
      args.push_back(a);
    }
  }
  std::vector<char*> argvv;
  // argvv points into the strings in args, which must outlive the posix_spawn call.
  for (auto& a : args) argvv.push_back(a.data());
  argvv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argvv[0], nullptr, nullptr, argvv.data(), environ) != 0) {
    std::cerr << "cannot run " << argvv[0] << "\n";
    return 1;
  }
  const std::uint16_t port = readPort(dir + "/port");
  if (port == 0) {
    std::cerr << "relay did not start\n";
    return 1;
  }

  // Warm up: one link of each kind, so that lazily built state is in the baseline.
  std::vector<std::unique_ptr<TestLink>> links;
  const auto registerAgent = [&](const std::string& device) -> std::unique_ptr<TestLink> {
    auto opened = TestLink::open(
        port, "/?role=agent&deviceId=" + pct(device) + "&token=" + pct(token), client);
    if (!opened.link) return nullptr;
    opened.link->sendText(
        nlohmann::json{{"deviceId", device}, {"model", "bench"}, {"type", "register"}}.dump());
    opened.link->read();
    return std::move(opened.link);
  };
  // The warm-up agent is kept past the memory figures, because it is the device the tunnel below
  // opens to.
  auto warm = registerAgent("warm-up");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = residentKiB(pid);
  for (int i = 0; i < agents; ++i) {
    auto link = registerAgent("device-" + std::to_string(i));
    if (!link) {
      std::cerr << "agent " << i << " could not register\n";
      break;
    }
    links.push_back(std::move(link));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = residentKiB(pid);
  std::printf("idle agent links: %zu, relay RSS %ld KiB -> %ld KiB, %.1f KiB per link\n",
              links.size(), before, after,
              links.empty() ? 0.0 : double(after - before) / double(links.size()));
  links.clear();

  // One tunnel.
  auto user = TestLink::open(port, "/?role=adb-client&port=20000&token=" + pct(token), client);
  // The client's request makes the relay send a tunnel-open to the warm-up agent. Its connId is
  // what the device side must present.
  const auto open = warm->read();
  const auto json = nlohmann::json::parse(open.data, nullptr, false);
  auto device = TestLink::open(port, "/?role=adb-agent&deviceId=warm-up&connId=" +
                                         json.value("connId", std::string()) + "&token=" + pct(token),
                               client);
  if (!user.link || !device.link) {
    std::cerr << "tunnel did not open\n";
    return 1;
  }

  // Round trip of a 24-byte message (an ADB packet header) through the relay and back.
  std::vector<double> trips;
  const std::string small(24, 'h');
  for (int i = 0; i < 2000; ++i) {
    const auto t0 = Clock::now();
    user.link->sendBinary(small);
    device.link->read();
    device.link->sendBinary(small);
    user.link->read();
    trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(trips.begin(), trips.end());
  // For 2000 sorted samples the median is index 1000 and p99 is index 1980.
  std::printf("small-message round trip client->device->client: median %.0f us, p99 %.0f us\n",
              trips[trips.size() / 2], trips[trips.size() * 99 / 100]);

  const std::size_t size = 64u << 20;
  const std::string up(size, 'u'), down(size, 'd');
  const double cpuBefore = cpuSeconds(pid);
  const auto t0 = Clock::now();
  // The device side's exchange runs on another thread, so both 64 MiB directions flow at the same
  // time.
  auto atDevice = std::async(std::launch::async, [&] { return device.link->exchange(down, size); });
  const auto atClient = user.link->exchange(up, size);
  const auto fromClient = atDevice.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("bulk: %zu MiB each way in %.2f s: %.0f MiB/s per direction (%s)\n", size >> 20,
              seconds, double(size >> 20) / seconds,
              atClient.received.size() == size && fromClient.received.size() == size ? "complete"
                                                                                       : "INCOMPLETE");
  std::printf("relay CPU for the bulk run: %.2f s, %.1f ms per MiB relayed\n",
              cpuSeconds(pid) - cpuBefore, (cpuSeconds(pid) - cpuBefore) * 1000.0 / double(2 * (size >> 20)));

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS is only meaningful after a normal exit, so -1 stands for an ending by signal.
  std::printf("relay exit: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::filesystem::remove_all(dir);
  return 0;
}
