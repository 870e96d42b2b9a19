#pragma once
// An AppState that lives as long as the process, as the program's own does: mode threads are
// detached and may still look at the state after the test that started them has ended. Every
// one stays reachable, so leak checkers do not count them.
#include <memory>
#include <mutex>
#include <vector>

#include "core/app_state.hpp"

namespace korvane::test {

inline AppState& lastingAppState() {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<AppState>>;
  std::lock_guard lock(mutex);
  kept->push_back(std::make_unique<AppState>());
  return *kept->back();
}

}  // namespace korvane::test
