#pragma once
// Log lines of the relay: one line per event on standard error (or a sink that a test hands in).
// Light header; thread-safe.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::relay {

enum class LogLevel { Error, Warn, Info, Debug };

// "error", "warn", "info", "debug"; nullopt for anything else.
std::optional<LogLevel> parseLogLevel(std::string_view text);
std::string_view logLevelName(LogLevel level);

// Outside text (device ids, reasons from peers) made safe for one log line: printable ASCII is
// kept, every other byte becomes \xNN, and the result is cut at `limit` bytes with "...".
std::string printable(std::string_view text, std::size_t limit = 120);

class Logger {
 public:
  // Receives one whole line without its newline. Called under the logger's mutex.
  using Sink = std::function<void(std::string_view line)>;

  // A default-constructed sink writes to standard error.
  explicit Logger(LogLevel level = LogLevel::Info, Sink sink = {});

  bool enabled(LogLevel level) const { return level <= level_; }
  // Writes "2024-05-01T12:00:00.123Z info  message"; never blocks on anything but the mutex and
  // the sink.
  void write(LogLevel level, std::string_view message);

  void error(std::string_view m) { write(LogLevel::Error, m); }
  void warn(std::string_view m) { write(LogLevel::Warn, m); }
  void info(std::string_view m) { write(LogLevel::Info, m); }
  void debug(std::string_view m) { write(LogLevel::Debug, m); }

 private:
  LogLevel level_;
  Sink sink_;
  std::mutex mutex_;
};

}  // namespace korvane::relay
