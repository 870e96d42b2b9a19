#include "adb/adb_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "core/os_error.hpp"

extern char** environ;

namespace korvane {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// Reads both pipes while the child runs, whichever it fills first, so that a child that writes a
// lot to one of them never blocks on it. Returns once both pipes are at their ends, or once the
// child has exited and what it left in the pipes is read: a daemon it started (as "adb
// start-server" does) may hold the pipes open for as long as it lives.
void drain(pid_t pid, int outFd, int errFd, std::string& out, std::string& err, int& status) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  char buf[65536];
  int open = 2;
  bool exited = false;
  while (open > 0) {
    if (!exited) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      exited = done == pid || (done < 0 && errno != EINTR);
    }
    const int ready = ::poll(fds, 2, exited ? 0 : 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (exited) break;  // the child is gone and nothing more is waiting
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  while (!exited && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Where a code point is Unicode white space (the White_Space property).
bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t at = i;
    if (isUnicodeSpace(nextCodePoint(line, i))) {
      if (start != std::string_view::npos) fields.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

// The PATH of the tool's environment, or of our own when it brings none.
std::string searchPath(const AdbTool& tool) {
  for (const auto& e : tool.environment)
    if (e.starts_with("PATH=")) return e.substr(5);
  if (tool.environment.empty())
    if (const char* own = std::getenv("PATH")) return own;
  return "/usr/local/bin:/usr/bin:/bin";
}

// Starts the program, looked up on the PATH of the environment it runs in as execvp would. The
// result is 0 or the errno that kept it from starting (a missing program gives ENOENT; glibc's
// posix_spawn reports exec failures as its result).
int spawn(const AdbTool& tool, pid_t* pid, const posix_spawn_file_actions_t* actions,
          char* const* argv, char* const* env) {
  if (tool.program.find('/') != std::string::npos)
    return ::posix_spawn(pid, tool.program.c_str(), actions, nullptr, argv, env);
  const std::string path = searchPath(tool);
  int result = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::string dir = end > start ? path.substr(start, end - start) : ".";
    const std::string candidate = dir + "/" + tool.program;
    start = end + 1;
    if (::access(candidate.c_str(), F_OK) != 0) continue;  // no process spent on a miss
    const int rc = ::posix_spawn(pid, candidate.c_str(), actions, nullptr, argv, env);
    if (rc == 0) return 0;
    if (rc == EACCES) result = EACCES;  // remembered, but a later directory may still have it
    else if (rc != ENOENT && rc != ENOTDIR) return rc;
  }
  return result;
}

}  // namespace

ToolRun runTool(const AdbTool& tool, const std::vector<std::string>& args) {
  ToolRun run;
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    run.startError = osErrorText(errno);
    return run;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], STDERR_FILENO);
  // Nothing else of ours reaches the tool, nor the ADB server it may leave running: no listening
  // socket, no tunnel.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // argv, never a shell line: the arguments reach the tool exactly as given.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  if (!tool.environment.empty()) {
    for (const auto& e : tool.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const int rc = spawn(tool, &pid, &actions, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    run.startError = osErrorText(rc);
    return run;
  }
  out.closeEnd(1);
  err.closeEnd(1);
  int status = 0;
  drain(pid, out.fd[0], err.fd[0], run.out, run.err, status);
  return run;
}

namespace AdbRunner {

std::optional<std::string> startServer(const AdbTool& tool) {
  return runTool(tool, {"start-server"}).startError;
}

std::vector<DeviceInfo> parseDeviceList(std::string_view text) {
  std::vector<DeviceInfo> devices;
  bool header = true;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::exchange(header, false)) continue;

    const auto fields = splitFields(line);
    if (fields.size() < 2 || fields[1] != "device") continue;
    DeviceInfo d;
    d.serial = std::string(fields[0]);
    d.model = "ADB Device";
    for (std::size_t i = 2; i < fields.size(); ++i) {
      if (fields[i].starts_with("model:")) {
        d.model = std::string(fields[i].substr(6));
        break;
      }
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

std::vector<DeviceInfo> refreshDevices(const AdbTool& tool, AppState& state) {
  startServer(tool);
  std::set<std::string> ticked;
  for (const auto& d : state.devices())
    if (d.selected) ticked.insert(d.serial);

  std::vector<DeviceInfo> list;
  ToolRun run = runTool(tool, {"devices", "-l"});
  if (!run.startError) list = parseDeviceList(decodeUtf8Lossy(run.out));
  for (auto& d : list) d.selected = ticked.contains(d.serial);
  state.setDevices(list);
  return list;
}

std::string decodeUtf8Lossy(std::string_view s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Expected length and the allowed range of the second byte (no overlongs, no surrogates,
    // nothing above U+10FFFF).
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) len = 3;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix; an incomplete sequence becomes one replacement character.
    std::size_t k = 1;
    for (; k < static_cast<std::size_t>(len) && i + k < s.size(); ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (c < min || c > max) break;
    }
    if (k == static_cast<std::size_t>(len)) out.append(s.substr(i, len));
    else out += kReplacement;
    i += k;
  }
  return out;
}

}  // namespace AdbRunner
}  // namespace korvane
