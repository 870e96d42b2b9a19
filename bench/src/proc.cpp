/*
 * Starts child processes, tracks them, and reads their figures from /proc. Each child gets its own
 * process group, recorded in a fixed atomic table. The handler set by installCleanup walks that
 * table to SIGKILL every group on interrupt or timeout, and PR_SET_PDEATHSIG kills a child if the
 * parent dies. Child owns one background process, while runToEnd runs one to completion and
 * collects its output. cpuSeconds and peakKiB sum /proc figures over a process tree rebuilt from
 * parent links.
 */
#include "proc.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace bench {

namespace {

// Process groups of the running children, for the signal handler (async-signal-safe access).
constexpr std::size_t kMaxChildren = 256;
// The signal handler may not lock or allocate, so plain atomics in a fixed array are used. 0 marks
// a free slot. When all 256 slots are taken, remember records nothing.
std::atomic<pid_t> liveGroups[kMaxChildren];

// Compare-exchange claims the first free slot, so two callers never take the same one.
void remember(pid_t pid) {
  for (auto& slot : liveGroups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void forget(pid_t pid) {
  for (auto& slot : liveGroups) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// A negative pid kills each remembered group. The process exits with 124 on SIGALRM and 130
// otherwise, using only write and _exit.
extern "C" void killChildrenAndExit(int signal) {
  for (auto& slot : liveGroups) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(-pid, SIGKILL);
  }
  if (signal == SIGALRM) {
    static const char text[] = "korvane-bench: the run exceeded its time limit\n";
    [[maybe_unused]] auto n = ::write(2, text, sizeof text - 1);
  }
  _exit(signal == SIGALRM ? 124 : 130);
}

// argv and envp as execvpe wants them, built before fork so that the child only calls
// async-signal-safe functions.
struct ExecArgs {
  // The stores own the strings, and argv and envp point into them; those pointers are taken only
  // after the stores are complete.
  std::vector<std::string> argStore, envStore;
  std::vector<char*> argv, envp;

  // Starts from the current environment and applies the changes: a value sets a variable, nullopt
  // removes it, as in {"ANDROID_SERIAL", nullopt}. The map sorts names and keeps one entry per
  // name, and entries without '=' are dropped.
  ExecArgs(const std::vector<std::string>& args, const EnvChanges& changes) : argStore(args) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : changes) {
      if (value) env[name] = *value;
      else env.erase(name);
    }
    for (const auto& [name, value] : env) envStore.push_back(name + "=" + value);
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// In the child, between fork and exec: own process group, default signal handling, the given
// descriptors as 0/1/2 and nothing else open.
[[noreturn]] void execChild(const ExecArgs& exec, int in, int out, int err) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent's signal mask is inherited, so it is cleared. SIGPIPE is reset because
  // installCleanup ignores it in the parent, and an ignored disposition survives exec.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close_range(3, ~0u, 0);
  ::execvpe(exec.argv[0], exec.argv.data(), exec.envp.data());
  // Reached only when execvpe fails.
  _exit(127);
}

// Follows shell conventions: a normal exit gives its code, and death by a signal gives 128 plus
// the signal, so SIGKILL gives 137. Anything else gives -1.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

struct ProcStat {
  pid_t ppid = 0;
  double cpu = 0;  // seconds, own and waited-for children
};

// The command name may contain spaces or ')', so parsing starts after the last ')'. Counting from
// the state field, index 1 is ppid and 11 to 14 are CPU ticks, which are divided by _SC_CLK_TCK:
// 250 ticks at 100 Hz are 2.5 s. A vanished process reads as empty and gives nullopt.
std::optional<ProcStat> readStat(pid_t pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(paren + 1));
  std::vector<std::string> fields;
  std::string field;
  while (in >> field && fields.size() < 16) fields.push_back(field);
  if (fields.size() < 15) return std::nullopt;
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcStat s;
  s.ppid = static_cast<pid_t>(std::stol(fields[1]));
  // utime, stime, cutime, cstime
  for (int i = 11; i <= 14; ++i) s.cpu += static_cast<double>(std::stoll(fields[i])) / tick;
  return s;
}

// The processes and every living descendant.
std::vector<pid_t> withDescendants(const std::vector<pid_t>& roots) {
  // One /proc scan maps pid to parent. Names that are not all digits are skipped, and a process
  // that vanishes mid-scan simply has no entry.
  std::map<pid_t, pid_t> parent;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (*end || pid <= 0) continue;
      if (auto s = readStat(static_cast<pid_t>(pid))) parent[static_cast<pid_t>(pid)] = s->ppid;
    }
    ::closedir(dir);
  }
  std::set<pid_t> all;
  for (pid_t r : roots)
    if (r > 0 && parent.count(r)) all.insert(r);
  // Parents come and go in any order: repeat until nothing new joins.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (all.count(ppid) && all.insert(pid).second) grew = true;
  }
  return {all.begin(), all.end()};
}

// Returns the number after "name:" in the kernel's units (kB for VmRSS and VmHWM), or -1 when the
// process or the line is missing.
long statusField(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(name) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

}  // namespace

// The source is left with pid -1, so its destructor and stop() do nothing.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

// A child this object already owns is stopped before it takes over the other one.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() { stop(); }

// Returns an empty string on success, otherwise a reason. The log files are appended to, not
// truncated. O_CLOEXEC keeps them out of other children, and dup2 in this child drops that flag on
// 0, 1 and 2.
std::string Child::start(const std::vector<std::string>& argv, const EnvChanges& env,
                         const std::string& outPath, const std::string& errPath) {
  if (argv.empty()) return "nothing to run";
  const ExecArgs exec(argv, env);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string problem;
  if (in < 0 || out < 0 || err < 0) problem = std::string("cannot open its files: ") + std::strerror(errno);
  pid_t pid = -1;
  if (problem.empty()) {
    pid = ::fork();
    if (pid == 0) execChild(exec, in, out, err);
    if (pid < 0) problem = std::string("fork: ") + std::strerror(errno);
  }
  for (int fd : {in, out, err})
    if (fd >= 0) ::close(fd);
  if (!problem.empty()) return problem;
  ::setpgid(pid, pid);  // also here, so that stop() works even before the child got there
  pid_ = pid;
  remember(pid);
  // -1 until the child has been reaped.
  status_ = -1;
  return {};
}

// Reaps without blocking. Once the child has exited, its status is stored and the rest of its
// group is killed; later calls return false at once.
bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = decodeStatus(status);
    // Whatever it left behind in its group goes too.
    ::kill(-pid_, SIGKILL);
    forget(pid_);
    pid_ = -1;
    return false;
  }
  return true;
}

// Signals the whole group, waits up to grace for the child, then SIGKILLs the group. If the child
// was still alive, it is then waited for without a limit.
void Child::stop(std::chrono::milliseconds grace, int signal) {
  if (pid_ <= 0) return;
  ::kill(-pid_, signal);
  int status = 0;
  const bool gone = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, grace);
  ::kill(-pid_, SIGKILL);  // the group's stragglers, and the child if it did not go
  if (!gone) ::waitpid(pid_, &status, 0);
  status_ = decodeStatus(status);
  forget(pid_);
  pid_ = -1;
}

// Merges stdout and stderr into one pipe and appends them to output when it is given. Reading
// alternates with non-blocking reaping. Past the limit, the group is killed and 137 is returned. A
// pipe or fork failure returns -1.
int runToEnd(const std::vector<std::string>& argv, const EnvChanges& env, std::string* output,
             std::chrono::milliseconds limit) {
  const ExecArgs exec(argv, env);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) execChild(exec, in, pipeFds[1], pipeFds[1]);
  ::close(pipeFds[1]);
  if (in >= 0) ::close(in);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return -1;
  }
  ::setpgid(pid, pid);
  remember(pid);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool exited = false, killed = false;
  char buf[4096];
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    // Before exit, poll waits 5 ms. After exit it does not wait, so leftover data is drained and
    // the loop ends at the first empty poll.
    const int ready = ::poll(&p, 1, exited ? 0 : 5);
    bool eof = false;
    if (ready > 0) {
      const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n > 0 && output) output->append(buf, static_cast<std::size_t>(n));
      // End of file, or a read error other than EINTR or EAGAIN, ends the loop.
      eof = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
      if (n > 0) continue;
    }
    if (eof) {
      if (!exited) exited = ::waitpid(pid, &status, 0) == pid;
      break;
    }
    if (exited) break;  // drained; a daemon it started may still hold the pipe
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      continue;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      exited = killed = true;
    }
  }
  ::close(pipeFds[0]);
  ::kill(-pid, SIGKILL);  // a daemon it left in its group
  forget(pid);
  return killed ? 128 + SIGKILL : decodeStatus(status);
}

unsigned short anyFreePort();

// Four signals share one handler. SIGPIPE is ignored, so a write to a closed socket returns an
// error instead of ending the run.
void installCleanup() {
  struct sigaction action {};
  action.sa_handler = killChildrenAndExit;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGALRM, SIGHUP}) ::sigaction(s, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// Counts the roots and their living descendants. cutime and cstime also hold reaped children's
// time, so an exited worker still counts through its parent.
double cpuSeconds(const std::vector<pid_t>& roots) {
  double total = 0;
  for (pid_t pid : withDescendants(roots))
    if (auto s = readStat(pid)) total += s->cpu;
  return total;
}

// Sums each process's own peak; these peaks need not have happened at the same moment.
long peakKiB(const std::vector<pid_t>& roots) {
  long total = 0;
  for (pid_t pid : withDescendants(roots)) total += std::max(0L, statusField(pid, "VmHWM"));
  return total;
}

long residentKiB(pid_t pid) { return statusField(pid, "VmRSS"); }

std::string loadAverage() {
  std::istringstream in(readFile("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

unsigned short freePort() {
  // The system may hand out a port again once it is closed: never give one out twice.
  static std::set<unsigned short> given;
  // Tries up to 100 draws before throwing; the static set holds every port handed out during the
  // run.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const unsigned short port = anyFreePort();
    if (given.insert(port).second) return port;
  }
  throw std::runtime_error("no fresh free port");
}

// Binding port 0 lets the kernel pick a loopback port, read back with getsockname. The socket is
// closed before return, so the port is not held.
unsigned short anyFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A completed loopback connect shows that something is listening; the connection is closed at
// once.
bool accepting(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A missing file yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns true only when the write and the flush both succeeded.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// A name containing '/' is checked as given. Otherwise the PATH entries, then /usr/sbin and /sbin,
// are searched, and the first regular executable file wins. An empty result, which Profile treats
// as perf being absent, means nothing was found.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    start = colon + 1;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

}  // namespace bench
