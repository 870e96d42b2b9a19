#pragma once
// How soon the window reloads the page after its web content process has died. The first death
// reloads at once; a page that dies again soon after each reload is reloaded after growing pauses,
// so a page that kills its content process on every load cannot keep the machine busy.
#include <chrono>
#include <optional>

namespace korvane::shell {

class ReloadPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // A death counts as "soon" when it comes within this time of the reload before it.
  static constexpr std::chrono::milliseconds kCalm{10'000};
  static constexpr std::chrono::milliseconds kFirstPause{1'000};
  static constexpr std::chrono::milliseconds kLongestPause{30'000};

  // Called when the content process has died at `now`; returns how long to wait before the
  // reload (zero: reload at once). Assumes the caller reloads after exactly that pause.
  std::chrono::milliseconds next(Clock::time_point now) {
    if (lastReload_ && now - *lastReload_ < kCalm)
      pause_ = pause_.count() == 0 ? kFirstPause : std::min(pause_ * 2, kLongestPause);
    else
      pause_ = std::chrono::milliseconds{0};
    lastReload_ = now + pause_;
    return pause_;
  }

 private:
  std::optional<Clock::time_point> lastReload_;
  std::chrono::milliseconds pause_{0};
};

}  // namespace korvane::shell
