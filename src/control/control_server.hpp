#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "adb/adb_runner.hpp"
#include "core/app_state.hpp"
#include "core/endpoints.hpp"
#include "relay/link_options.hpp"

namespace korvane {

// Everything the control server and the commands it runs need to know about the outside world.
struct ControlSettings {
  Endpoints endpoints;
  AdbTool adb;
  LinkOptions link;
};

// The local HTTP server of the control page and API. Serves requests one at a time on the thread
// that calls run(); many connections may be open at once and none can hold up the others.
class ControlServer {
 public:
  ControlServer(AppState& state, ControlSettings settings);
  ~ControlServer();

  // Binds endpoints.controlHost:controlPort (port 0 picks a free one). Returns the system's
  // description of the failure, e.g. "Address already in use (os error 98)".
  std::optional<std::string> bind();
  std::uint16_t port() const;

  // Serves until stop() (callable from any thread). Call bind() first.
  void run();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
