/*
 * append renders the clock's whole seconds as UTC+8 wall time and stores "stamp | message" in a
 * deque capped at capacity lines, dropping the oldest. lines copies the deque out under the same
 * mutex.
 */
#include "core/log_book.hpp"

#include <chrono>
#include <cstdio>

namespace korvane {

std::int64_t LogBook::systemClock() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

LogBook::LogBook(Clock clock) : clock_(std::move(clock)) {}

std::string LogBook::timestamp(std::int64_t secondsSinceEpoch) {
  constexpr std::int64_t offset = 8 * 3600;
  constexpr std::int64_t day = 24 * 3600;
  // Folds seconds into a time of day at UTC+8: e.g. 3600 gives (3600 + 28800) % 86400 = 32400,
  // which is 09:00:00. Negative inputs skip this, since % on them would yield a negative
  // remainder.
  const std::int64_t r = secondsSinceEpoch < 0 ? offset : (secondsSinceEpoch % day + offset) % day;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(r / 3600),
                static_cast<int>(r / 60 % 60), static_cast<int>(r % 60));
  return std::string(buf) + " 中国时间";
}

void LogBook::append(std::string message) {
  std::lock_guard lock(mutex_);
  // The stamp is taken under the lock so that lines stay in the order of their stamps.
  std::string line = timestamp(clock_());
  line.reserve(line.size() + 3 + message.size());
  line += " | ";
  line += message;
  lines_.push_back(std::move(line));
  // One push followed by at most one pop keeps the size at most capacity (300).
  if (lines_.size() > capacity) lines_.pop_front();
}

std::vector<std::string> LogBook::lines() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace korvane
