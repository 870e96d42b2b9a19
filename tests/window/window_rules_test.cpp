// The window's pure rules: which addresses it may show, and how soon it reloads a page whose
// content process keeps dying.
#include <gtest/gtest.h>

#include <vector>

#include "shell/gtk/origin.hpp"
#include "shell/reload_pacer.hpp"

namespace korvane::shell {
namespace {

struct OriginCase {
  const char* a;
  const char* b;
  bool same;
};

TEST(SameOrigin, ComparesSchemeHostAndPort) {
  const OriginCase cases[] = {
      {"http://127.0.0.1:8765", "http://127.0.0.1:8765", true},
      {"http://127.0.0.1:8765/", "http://127.0.0.1:8765", true},
      {"http://127.0.0.1:8765/api/status?x=1#top", "http://127.0.0.1:8765", true},
      {"HTTP://LOCALHOST:8765/a", "http://localhost:8765/", true},
      {"http://example.com/", "http://example.com:80/", true},  // default port spelled out
      {"http://127.0.0.1:8766/", "http://127.0.0.1:8765", false},
      {"https://127.0.0.1:8765/", "http://127.0.0.1:8765", false},
      {"http://localhost:8765/", "http://127.0.0.1:8765", false},
      {"http://127.0.0.1.evil.test:8765/", "http://127.0.0.1:8765", false},
      {"http://127.0.0.1:8765@evil.test/", "http://127.0.0.1:8765", false},
      {"about:blank", "http://127.0.0.1:8765", false},
      {"data:text/html,<p>x</p>", "http://127.0.0.1:8765", false},
      {"file:///etc/passwd", "http://127.0.0.1:8765", false},
      {"javascript:alert(1)", "http://127.0.0.1:8765", false},
      {"", "http://127.0.0.1:8765", false},
      {"not a url", "http://127.0.0.1:8765", false},
      {"http://[::1]:8765/", "http://[::1]:8765", true},
      {"http://[::1]:8765/", "http://127.0.0.1:8765", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(sameOrigin(c.b, c.a), c.same) << c.b << " vs " << c.a << " (swapped)";
  }
}

TEST(ReloadPacer, ReloadsAtOnceThenBacksOffWhileThePageKeepsDying) {
  using namespace std::chrono_literals;
  struct Step {
    std::chrono::milliseconds deathAfterLastReload;  // how long the reloaded page lived
    std::chrono::milliseconds pause;                 // expected wait before the next reload
  };
  // The first death reloads at once; deaths soon after a reload double the pause up to the
  // longest; a page that then lives for a while is reloaded at once again.
  const std::vector<Step> steps = {
      {0ms, 0ms},       {500ms, 1000ms},  {200ms, 2000ms}, {9'999ms, 4000ms},
      {0ms, 8000ms},    {0ms, 16000ms},   {0ms, 30000ms},  {0ms, 30000ms},
      {10'000ms, 0ms},  {60'000ms, 0ms},  {100ms, 1000ms},
  };
  ReloadPacer pacer;
  auto reloadedAt = ReloadPacer::Clock::time_point{} + 1h;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto death = reloadedAt + steps[i].deathAfterLastReload;
    const auto pause = pacer.next(death);
    EXPECT_EQ(pause.count(), steps[i].pause.count()) << "death " << i;
    reloadedAt = death + pause;
  }
}

}  // namespace
}  // namespace korvane::shell
