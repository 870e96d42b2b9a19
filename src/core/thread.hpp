#pragma once
#include <functional>
#include <system_error>

namespace korvane {

// The stack every thread of the program gets.
inline constexpr std::size_t kThreadStackSize = 2 * 1024 * 1024;

// Starts `body` on a new detached thread with a 2 MiB stack. When the system refuses the thread,
// returns its error and `body` never runs; callers report that and carry on.
std::error_code spawnDetached(std::function<void()> body);

}  // namespace korvane
