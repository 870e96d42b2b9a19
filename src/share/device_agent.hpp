#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "share/share_mode.hpp"

namespace korvane::DeviceAgent {

// Pause before the agent link is opened again after a failure or a lost link.
inline constexpr int kReconnectSeconds = 3;

// The thread body of one shared device: keeps its agent link to the relay open and registered
// while the share run lasts, and starts a device tunnel for every "tunnel-open". Ends, dropping
// its link at once, when the run is stopped.
void run(const std::string& serial, const std::string& model, const std::string& token,
         const ShareContext& context);

// Bounds on the relay's text messages: larger or more deeply nested ones are ignored.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
inline constexpr int kMaxMessageDepth = 32;

// Reacts to one text message from the relay; returns the connection id of a "tunnel-open".
// Anything it does not understand is ignored.
std::optional<std::string> handleMessage(std::string_view text, const std::string& serial,
                                         AppState& state);

// The registration message: {"deviceId":…,"model":…,"type":"register"}.
std::string registerMessage(const std::string& serial, const std::string& model);

}  // namespace korvane::DeviceAgent
