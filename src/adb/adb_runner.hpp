#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"

namespace korvane {

// How to run the `adb` tool: the program name (looked up on PATH when it has no slash) and the
// environment it runs in (empty: the program's own).
struct AdbTool {
  std::string program = "adb";
  std::vector<std::string> environment;
};

// Result of running the tool once: whether it could be started at all and what it printed.
struct ToolRun {
  std::optional<std::string> startError;  // "No such file or directory (os error 2)" etc.
  std::string out;
  std::string err;
};

// Runs `tool` with `args`, standard input empty, both output streams drained while it runs, and
// waits for it to exit. The exit status is not looked at. Blocks the calling thread.
ToolRun runTool(const AdbTool& tool, const std::vector<std::string>& args);

namespace AdbRunner {

// "adb start-server": nullopt when it ran (whatever its outcome), else the reason it could not.
std::optional<std::string> startServer(const AdbTool& tool);

// The authorised devices in the output of "adb devices -l" (header line first); selected false.
std::vector<DeviceInfo> parseDeviceList(std::string_view text);

// Starts the server, lists the devices, carries the ticks over from the old list, replaces the
// state's list with the new one and returns it. A tool that cannot run gives an empty list.
std::vector<DeviceInfo> refreshDevices(const AdbTool& tool, AppState& state);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

}  // namespace AdbRunner
}  // namespace korvane
