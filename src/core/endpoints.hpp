#pragma once
#include <cstdint>
#include <string>

#include "korvane/config.hpp"

namespace korvane {

// Every address the program uses. The defaults are the fixed endpoints of the product; tests
// and development runs replace them so that nothing touches the fixed ports.
struct Endpoints {
  std::string controlHost = KORVANE_CONTROL_HOST;
  std::uint16_t controlPort = KORVANE_CONTROL_PORT;
  std::string entryHost = KORVANE_ENTRY_HOST;
  std::uint16_t entryPort = KORVANE_ENTRY_PORT;
  std::string adbHost = KORVANE_ADB_HOST;
  std::uint16_t adbPort = KORVANE_ADB_PORT;
  // Host or host:port; links go to "wss://" + relayHost.
  std::string relayHost = KORVANE_RELAY_HOST;

  std::string relayBaseUrl() const { return "wss://" + relayHost; }
  std::string controlUrl() const {
    return "http://" + controlHost + ":" + std::to_string(controlPort);
  }
};

}  // namespace korvane
