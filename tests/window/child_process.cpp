/*
 * Runs test programs as child processes and reads /proc about them. ChildProcess forks and gives
 * the child its own process group, /dev/null as input and files as output and error. It then execs
 * with exactly the given environment, and a close-on-exec pipe carries any start failure back to
 * the constructor. ended() reaps the child once and caches the status, and describe(), signal()
 * and the destructor all rely on that cache.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace korvane::test {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ChildProcess::ChildProcess(ChildOptions options) : options_(std::move(options)) {
  if (options_.argv.empty()) throw std::runtime_error("no program to start");
  std::vector<char*> argv;
  // argv points into options_.argv, which the object owns, and envp into envText, which lives
  // until execve.
  for (auto& a : options_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [k, v] : options_.env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The exec error comes back over a pipe that closes on a successful exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(report[0]);
    ::close(report[1]);
    throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  }
  if (pid_ == 0) {
    ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(options_.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(options_.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed redirect is reported over the pipe like an exec error, and _exit keeps the forked
    // copy from running the parent's exit handlers.
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  // The parent closes its copy of the write end first, so this read sees end of file once exec
  // succeeds. It blocks until then, so setpgid has run before the constructor returns.
  int childErrno = 0;
  const ssize_t n = ::read(report[0], &childErrno, sizeof childErrno);
  ::close(report[0]);
  // A whole errno means the program never ran: the child is reaped and pid_ cleared, so the
  // destructor does nothing for this object, and the errno is thrown as text.
  if (n == sizeof childErrno) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    throw std::runtime_error("cannot run " + options_.argv[0] + ": " + std::strerror(childErrno));
  }
}

ChildProcess::~ChildProcess() {
  // Kills the group and the child itself, then waits, so no zombie remains.
  if (pid_ > 0 && !ended()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool ChildProcess::ended() {
  if (status_) return true;
  int status = 0;
  // waitpid yields a status only once, so it is kept in status_ and later calls answer from it.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return status_.has_value();
}

bool ChildProcess::waitEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended()) {
    if (std::chrono::steady_clock::now() > deadline) return ended();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ChildProcess::describe() const {
  if (!status_) return "running";
  if (WIFEXITED(*status_)) return "exit " + std::to_string(WEXITSTATUS(*status_));
  if (WIFSIGNALED(*status_))
    return "signal " + std::to_string(WTERMSIG(*status_)) + " (" + strsignal(WTERMSIG(*status_)) + ")";
  return "status " + std::to_string(*status_);
}

void ChildProcess::signal(int sig) {
  // Once the status is collected the pid may belong to another process, so nothing is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string ChildProcess::out() const { return readFile(options_.outPath); }
std::string ChildProcess::err() const { return readFile(options_.errPath); }

std::map<std::string, std::string> isolatedEnvironment(const std::string& home,
                                                       const std::string& display) {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  // Only the variables set here reach the child; PATH falls back to a fixed list when the test's
  // own is unset.
  env["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
  env["LANG"] = "C.UTF-8";
  env["HOME"] = home;
  env["XDG_DATA_HOME"] = home + "/data";
  env["XDG_CACHE_HOME"] = home + "/cache";
  env["XDG_CONFIG_HOME"] = home + "/config";
  env["XDG_STATE_HOME"] = home + "/state";
  env["XDG_RUNTIME_DIR"] = home + "/runtime";
  ::mkdir((home + "/runtime").c_str(), 0700);
  env["NO_AT_BRIDGE"] = "1";  // no accessibility bus to look for
  if (!display.empty()) {
    env["DISPLAY"] = display;
    env["GDK_BACKEND"] = "x11";
  }
  return env;
}

std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
  // Parent of every process, then a walk down from root.
  std::vector<std::pair<pid_t, pid_t>> parentOf;  // (pid, ppid)
  std::map<pid_t, std::string> names;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      // Only all-digit names are processes; "self" leaves end on a letter and is skipped.
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (*end || pid <= 0) continue;
      const std::string stat = readFile("/proc/" + std::string(entry->d_name) + "/stat");
      // "pid (comm) state ppid …"; comm may hold spaces and parentheses.
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      // For "1234 (a (b) c) S 1 …" the name is "a (b) c", the state S and the parent 1.
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      long ppid = 0;
      rest >> state >> ppid;
      parentOf.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(ppid));
      names[static_cast<pid_t>(pid)] = stat.substr(open + 1, close - open - 1);
    }
    ::closedir(proc);
  }
  std::vector<std::pair<pid_t, std::string>> found;
  std::vector<pid_t> frontier{root};
  // Walks depth first from root, and each pid taken scans the whole list for its children; root
  // itself is not in the result.
  while (!frontier.empty()) {
    const pid_t p = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, ppid] : parentOf)
      if (ppid == p) {
        found.emplace_back(pid, names[pid]);
        frontier.push_back(pid);
      }
  }
  return found;
}

std::vector<unsigned long> socketInodes(pid_t pid) {
  std::vector<unsigned long> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* fds = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(fds)) {
      char target[128];
      // readlink adds no terminator, so one byte is kept for it; "." and ".." give no link and are
      // skipped.
      const ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.push_back(inode);
    }
    ::closedir(fds);
  }
  return inodes;
}

std::string makeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR means /tmp; mkdtemp fills in the XXXXXX in place and creates the
  // directory.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  return pattern;
}

}  // namespace korvane::test
