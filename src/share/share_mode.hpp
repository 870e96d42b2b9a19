#pragma once
#include <memory>
#include <string>
#include <system_error>

#include "core/app_state.hpp"
#include "core/endpoints.hpp"
#include "core/stop_signal.hpp"
#include "relay/link_options.hpp"

namespace korvane {

// What every thread of one share-mode run is handed (copied into each).
struct ShareContext {
  AppState* state = nullptr;
  std::string relayBase;  // "wss://host[:port]"
  std::string adbHost;    // the local ADB server
  std::uint16_t adbPort = 0;
  LinkOptions link;
  // Fired by the stop command: agents drop their links and tunnels end at once.
  std::shared_ptr<StopSignal> run;
};

namespace ShareMode {

// Starts the agent thread of one shared device and returns at once; the system's error when it
// refuses the thread.
std::error_code startDeviceAgent(std::string serial, std::string model, std::string token,
                                 const ShareContext& context);

}  // namespace ShareMode
}  // namespace korvane
