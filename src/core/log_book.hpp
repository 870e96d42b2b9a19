#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace korvane {

// Time-stamped log lines for the control page: "HH:MM:SS 中国时间 | message", at most
// `capacity` lines, oldest first. Thread-safe; append never blocks on anything but its mutex.
class LogBook {
 public:
  static constexpr std::size_t capacity = 300;

  // Whole seconds since the Unix epoch; negative before it.
  using Clock = std::function<std::int64_t()>;
  static std::int64_t systemClock();

  explicit LogBook(Clock clock = &LogBook::systemClock);

  void append(std::string message);
  std::vector<std::string> lines() const;

  // "HH:MM:SS 中国时间" at the fixed offset UTC+8; times before the epoch read as 08:00:00.
  static std::string timestamp(std::int64_t secondsSinceEpoch);

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

}  // namespace korvane
