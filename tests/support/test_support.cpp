/*
 * Small blocking helpers for tests: polling with a deadline, picking a loopback port, one raw
 * HTTP/1.1 exchange and writing an executable file.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace korvane::test {

std::string certPath(const std::string& name) { return std::string(KORVANE_TEST_CERTS) + "/" + name; }

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // After the deadline the condition gets one last check, so a result that lands during the
    // final sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // The port stays 0, so bind lets the kernel choose one and getsockname reads it back; the socket
  // is closed before the return, so another process may take the port first.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string httpRequest(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body, int* status) {
  if (status) *status = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With a 60 s receive timeout, recv fails when nothing arrives for that long, and the loop below
  // keeps what it has.
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[65536];
  // Because of "Connection: close" the reply is read until the server closes; Content-Length in
  // the reply is not checked.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;  // e.g. SIGCHLD from a test's child process
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return "";
  // In a status line such as "HTTP/1.1 204 No Content", characters 9 to 11 hold the code.
  if (status && reply.size() > 12) *status = std::atoi(reply.substr(9, 3).c_str());
  return reply.substr(end + 4);
}

void writeExecutable(const std::string& path, const std::string& text) {
  {
    // The inner scope flushes and closes the file before its mode is set to 0755.
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), 0755);
}

}  // namespace korvane::test
