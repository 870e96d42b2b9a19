/*
 * Unit tests for the core pieces: the log book's timestamp format, line format, 300-line cap and
 * concurrent appends; the idle defaults of a fresh application state; the stop signal's once-only
 * handlers and scope-based unsubscription; detached thread spawning; and OS error texts. Each test
 * builds its objects fresh. The log book tests inject a fixed clock so that stamps are
 * predictable.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/app_state.hpp"
#include "core/log_book.hpp"
#include "core/os_error.hpp"
#include "core/stop_signal.hpp"
#include "core/thread.hpp"
#include "test_support.hpp"

namespace korvane {
namespace {

// The stamp is the UTC time of day plus eight hours, wrapped past midnight: 16*3600 is 16:00:00
// UTC, plus eight gives 24:00:00, printed 00:00:00. Negative inputs come out as the epoch does, so
// -1 gives 08:00:00 rather than 07:59:59.
TEST(LogBookTest, TimestampAtFixedChinaOffset) {
  const struct {
    std::int64_t seconds;
    const char* expected;
  } cases[] = {
      {0, "08:00:00 中国时间"},                      // the epoch
      {16 * 3600, "00:00:00 中国时间"},              // 16:00:00 UTC
      {16 * 3600 - 1, "23:59:59 中国时间"},          // 15:59:59 UTC
      {-1, "08:00:00 中国时间"},                     // before the epoch
      {-86400 * 365, "08:00:00 中国时间"},
      {1765811107, "23:05:07 中国时间"},             // 2025-12-15 15:05:07 UTC
      {3600 + 5 * 60 + 7, "09:05:07 中国时间"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogBook::timestamp(c.seconds), c.expected) << c.seconds;
}

TEST(LogBookTest, LinesCarryStampAndMessageUnchanged) {
  LogBook book([] { return std::int64_t{3600 + 5 * 60 + 7}; });
  book.append("请输入访问令牌");
  book.append("");
  book.append("two\nlines");
  const auto lines = book.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "09:05:07 中国时间 | 请输入访问令牌");
  EXPECT_EQ(lines[1], "09:05:07 中国时间 | ");
  EXPECT_EQ(lines[2], "09:05:07 中国时间 | two\nlines");
}

// With 301 appends the oldest line, "1", is dropped, so the book now starts at "2".
TEST(LogBookTest, KeepsTheNewest300Lines) {
  LogBook book([] { return std::int64_t{0}; });
  for (int i = 1; i <= 301; ++i) book.append(std::to_string(i));
  const auto lines = book.lines();
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "08:00:00 中国时间 | 2");
  EXPECT_EQ(lines.back(), "08:00:00 中国时间 | 301");
}

// Four threads of 50 appends make 200 lines, below the 300 cap. Any count short of 200 therefore
// means an append was lost.
TEST(LogBookTest, ConcurrentAppendsLoseNothing) {
  LogBook book;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) book.append("x");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(book.lines().size(), 200u);
}

TEST(AppStateTest, FreshState) {
  AppState state;
  EXPECT_FALSE(state.serverRunning);
  EXPECT_FALSE(state.clientRunning);
  EXPECT_EQ(state.serverStatus(), "空闲");
  EXPECT_EQ(state.clientStatus(), "空闲");
  EXPECT_TRUE(state.devices().empty());
  EXPECT_TRUE(state.logs.lines().empty());
}

TEST(StopSignalTest, HandlersRunOnceAndNotAfterUnsubscribe) {
  StopSignal signal;
  int a = 0, b = 0;
  auto subA = signal.subscribe([&] { ++a; });
  {
    auto subB = signal.subscribe([&] { ++b; });
  }  // unsubscribed
  signal.stop();
  signal.stop();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(signal.stopped());
  int late = 0;
  auto subLate = signal.subscribe([&] { ++late; });  // already stopped: runs at once
  EXPECT_EQ(late, 1);
}

TEST(ThreadTest, SpawnedThreadRunsWithItsOwnCopy) {
  std::atomic<int> seen{0};
  std::string text = "copy";
  ASSERT_FALSE(spawnDetached([&seen, text] { seen = static_cast<int>(text.size()); }));
  EXPECT_TRUE(test::waitFor([&] { return seen.load() == 4; }));
}

TEST(OsErrorTest, SystemTextWithNumber) {
  EXPECT_EQ(osErrorText(2), "No such file or directory (os error 2)");
  EXPECT_EQ(osErrorText(111), "Connection refused (os error 111)");
  EXPECT_EQ(osErrorText(std::error_code(98, std::system_category())),
            "Address already in use (os error 98)");
}

}  // namespace
}  // namespace korvane
