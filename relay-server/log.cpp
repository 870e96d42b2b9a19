/*
 * Maps log levels to and from their names, escapes outside text for one log line, and formats
 * timestamped lines that Logger hands to its sink or to standard error.
 */
#include "log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace korvane::relay {

std::optional<LogLevel> parseLogLevel(std::string_view text) {
  if (text == "error") return LogLevel::Error;
  if (text == "warn") return LogLevel::Warn;
  if (text == "info") return LogLevel::Info;
  if (text == "debug") return LogLevel::Debug;
  return std::nullopt;
}

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warn";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
  }
  return "?";
}

std::string printable(std::string_view text, std::size_t limit) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() < limit ? text.size() : limit);
  for (unsigned char c : text) {
    // The limit is checked before each byte. An escape can therefore carry the output up to three
    // bytes past the limit before "..." is added, and an input of exactly limit printable bytes
    // gets no "...".
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    // The backslash itself is escaped, as \x5c, so every "\x" in the output starts an escape.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Logger::Logger(LogLevel level, Sink sink) : level_(level), sink_(std::move(sink)) {}

void Logger::write(LogLevel level, std::string_view message) {
  if (!enabled(level)) return;
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  std::string line = stamp;
  const std::string_view name = logLevelName(level);
  line += name;
  // Pads the level name to six columns: "info" gets two spaces, "error" one, so messages line up.
  line.append(6 - name.size(), ' ');
  line += message;

  // Only the sink call or the write to standard error is serialized; formatting happens outside
  // the lock.
  std::lock_guard lock(mutex_);
  if (sink_) {
    sink_(line);
  } else {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace korvane::relay
