// Preloaded into korvane and korvane-relay by the benchmark to measure them with Nagle's
// algorithm left on: every request to turn TCP_NODELAY on succeeds without doing anything.
// Everything else goes to the C library's setsockopt.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using SetSockOpt = int (*)(int, int, int, const void*, socklen_t);

SetSockOpt next() {
  static const SetSockOpt real = reinterpret_cast<SetSockOpt>(dlsym(RTLD_NEXT, "setsockopt"));
  return real;
}

}  // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  if (level == IPPROTO_TCP && name == TCP_NODELAY) return 0;
  return next()(fd, level, name, value, length);
}
