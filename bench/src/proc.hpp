#pragma once
// Child processes of the benchmark and what /proc says about them. Every child runs in a process
// group of its own, so that stopping it also stops what it forked (sshd's sessions, socat's
// per-connection children). Not thread-safe: the benchmark's main thread only.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  // Starts argv[0] (looked up on PATH) with empty input and its outputs appended to files.
  // Returns an error text, empty on success.
  std::string start(const std::vector<std::string>& argv, const EnvChanges& env,
                    const std::string& outPath, const std::string& errPath);
  bool running();
  // `signal` (SIGTERM) to the group, SIGKILL after `grace`; reaps the child.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5), int signal = 15);
  pid_t pid() const { return pid_; }
  // Exit status once it has ended: the code, or 128 + signal; -1 while running.
  int exitStatus() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs argv to its end (killing it after `limit`) and returns its exit status (128 + signal
// when killed, -1 when it could not start); its outputs go to `output` (both streams).
int runToEnd(const std::vector<std::string>& argv, const EnvChanges& env, std::string* output,
             std::chrono::milliseconds limit);

// On SIGINT, SIGTERM or SIGALRM (the run's time limit) every running child's group is killed and
// the process exits (130, or 124 for the time limit). Children also die with this process
// (PR_SET_PDEATHSIG), so nothing outlives a killed run.
void installCleanup();

// CPU seconds (user + system, children that were waited for included) of each process and all
// its living descendants.
double cpuSeconds(const std::vector<pid_t>& roots);
// Sum of VmHWM (peak resident set) over the processes and their living descendants, in KiB.
long peakKiB(const std::vector<pid_t>& roots);
// VmRSS of one process, in KiB; -1 when it is gone.
long residentKiB(pid_t pid);

// The machine's load averages, "0.52 0.61 0.70".
std::string loadAverage();

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short freePort();
// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepting(unsigned short port);
// Polls `done` every 20 ms until it holds or `limit` passes.
template <class F>
bool waitUntil(F&& done, std::chrono::milliseconds limit);

std::string readFile(const std::string& path);
bool writeFile(const std::string& path, const std::string& text);
// The first executable called `name` on PATH (or the path itself when it has a slash), or "".
std::string findProgram(const std::string& name);

}  // namespace bench

#include <thread>

template <class F>
bool bench::waitUntil(F&& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
