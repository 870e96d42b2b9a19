#pragma once
// A program started by a test, in a process group of its own, with an environment given in full
// and its output captured in files. The destructor kills what is still running.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

struct ChildOptions {
  std::vector<std::string> argv;              // argv[0] is the program's path
  std::map<std::string, std::string> env;     // the child's whole environment
  std::string outPath, errPath;               // where standard output and error go
};

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started (the exec error included).
  explicit ChildProcess(ChildOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Whether it has ended, reaping it if so. Never blocks.
  bool ended();
  // Polls until it ends or `timeout` passes; returns ended().
  bool waitEnd(std::chrono::milliseconds timeout);
  // The raw wait status, once ended.
  std::optional<int> waitStatus() const { return status_; }
  // "exit 0", "signal 6 (Aborted)" or "running": for failure messages.
  std::string describe() const;

  void signal(int sig);
  std::string out() const;
  std::string err() const;

 private:
  ChildOptions options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The environment a windowed child gets: the test display, and every per-user folder inside
// `home` so that nothing of the real user is read or written.
std::map<std::string, std::string> isolatedEnvironment(const std::string& home,
                                                       const std::string& display);

// All processes below `root`, found through /proc: (pid, command name).
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root);

// The sockets a process has open, as their inode numbers ("socket:[N]" in /proc/PID/fd).
std::vector<unsigned long> socketInodes(pid_t pid);

// A fresh folder under the system's temporary folder.
std::string makeTempDir(const std::string& prefix);

}  // namespace korvane::test
