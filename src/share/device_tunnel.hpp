#pragma once
#include <string>
#include <system_error>

#include "share/share_mode.hpp"

namespace korvane::DeviceTunnel {

// Starts the thread that carries one relayed connection (`connId`) to the local ADB server, and
// returns at once. When the system refuses the thread, logs it and returns the error.
std::error_code start(std::string serial, std::string connId, std::string token,
                      const ShareContext& context);

// The thread body: opens the tunnel's relay link, connects to the ADB server and carries bytes
// both ways until either side ends or the share run is stopped. Outcomes are log lines only.
void run(const std::string& serial, const std::string& connId, const std::string& token,
         const ShareContext& context);

}  // namespace korvane::DeviceTunnel
