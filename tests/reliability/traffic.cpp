#include "traffic.hpp"

#include <sys/socket.h>

namespace korvane::reliability {

using namespace std::chrono_literals;

std::string echoRoundTrip(std::uint16_t entryPort, std::uint64_t seed, std::size_t bytes,
                          std::size_t piece) {
  Client c(entryPort);
  if (!c.connected()) return "cannot connect to the local entry";
  if (!c.openService("ECHO")) return "the echo service did not open through the entry";
  // Each piece is sent and read back in full before the next one goes, so at most one piece is in
  // flight; e.g. 40000 bytes with piece 16384 go as 16384, 16384 and 7232.
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t n = std::min(piece, bytes - done);
    const std::string out = patternBytes(seed, done, n);
    if (!c.send(out)) return "sending failed after " + std::to_string(done) + " bytes";
    const std::string back = c.read(n, 120s);
    if (back.size() != n)
      return "only " + std::to_string(done + back.size()) + " of " + std::to_string(bytes) +
             " bytes came back";
    if (back != out) return "bytes differ in the piece at " + std::to_string(done);
    done += n;
  }
  c.shutdownSend();
  // The echo ends once the client has ended its side, so the connection through the entry should
  // close within the wait.
  if (!c.waitClosed(60s)) return "the connection did not end after the client ended its side";
  return {};
}

EchoStream::EchoStream(std::uint16_t entryPort, std::uint64_t seed)
    : client_(entryPort), seed_(seed) {
  thread_ = std::thread([this] { run(); });
}

EchoStream::~EchoStream() {
  // Unblocks the thread if the connection is still open.
  if (client_.fd() >= 0) ::shutdown(client_.fd(), SHUT_RDWR);
  thread_.join();
}

// problem_ is written before corrupt_ is set, so it is read only after corrupt_ reads true, when
// the string is complete.
std::string EchoStream::problem() const { return corrupt_.load() ? problem_ : std::string(); }

void EchoStream::run() {
  constexpr std::size_t kPiece = 16384;
  if (client_.connected() && client_.openService("ECHO")) {
    for (std::uint64_t offset = 0;; offset += kPiece) {
      const std::string out = patternBytes(seed_, offset, kPiece);
      if (!client_.send(out)) break;
      const std::string back = client_.read(kPiece, 120s);
      // A short read is compared with the matching prefix of what was sent and counted, and then
      // it ends the loop.
      if (back != out.substr(0, back.size())) {
        problem_ = "bytes differ at offset " + std::to_string(offset);
        corrupt_ = true;
        break;
      }
      verified_ += back.size();
      if (back.size() != kPiece) break;  // the connection ended
    }
  }
  ended_ = true;
}

}  // namespace korvane::reliability
