#pragma once
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "core/app_state.hpp"
#include "relay/link_options.hpp"

namespace korvane {

// What connect mode hands every connection.
struct ConnectContext {
  AppState* state = nullptr;
  std::string relayBase;  // "wss://host[:port]"
  LinkOptions link;
};

// The listening socket of connect mode's local ADB entry (owned file descriptor).
class LocalEntry {
 public:
  struct Failure {
    enum class Step { Bind, NonBlocking } step;
    std::string text;  // the system's description, "Address already in use (os error 98)"
  };

  // Binds host:port (address reuse, backlog 128) and makes the listener non-blocking.
  static std::variant<LocalEntry, Failure> open(const std::string& host, std::uint16_t port);

  LocalEntry(LocalEntry&& other) noexcept;
  LocalEntry& operator=(LocalEntry&&) = delete;
  ~LocalEntry();

  int fd() const { return fd_; }
  std::uint16_t port() const;  // the bound port

  // The body of the listener thread: accepts until `clientRunning` is cleared or accepting
  // fails, giving each connection a bridge thread of its own; then closes the listener.
  static void acceptLoop(LocalEntry entry, std::string token, std::uint16_t remotePort,
                         ConnectContext context);

 private:
  explicit LocalEntry(int fd) : fd_(fd) {}
  int fd_ = -1;
};

namespace ConnectMode {

// Starts the listener thread; the system's error when it refuses the thread (the entry is then
// closed).
std::error_code startListener(LocalEntry entry, std::string token, std::uint16_t remotePort,
                              const ConnectContext& context);

}  // namespace ConnectMode
}  // namespace korvane
