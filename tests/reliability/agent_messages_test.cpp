// What a hostile or broken relay can send on an agent link, read by the device agent on a thread
// like its own (2 MiB of stack): nothing crashes the program, nothing huge is kept, and what is
// logged stays one plain line.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/thread.hpp"
#include "share/device_agent.hpp"

namespace korvane {
namespace {

struct Outcome {
  std::optional<std::string> connId;
  std::vector<std::string> lines;
};

// Runs the agent's message handling on a thread of the program's stack size.
Outcome handleOnAgentThread(const std::string& text) {
  AppState state;
  std::promise<std::optional<std::string>> done;
  auto result = done.get_future();
  const auto ec = spawnDetached([&] { done.set_value(DeviceAgent::handleMessage(text, "S<&>\x1b", state)); });
  EXPECT_FALSE(ec);
  Outcome o;
  o.connId = result.get();
  o.lines = state.logs.lines();
  return o;
}

std::string nested(std::size_t depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(AgentMessages, HostileMessagesAreIgnoredOrLoggedAsOneLine) {
  const std::string deep = nested(1'000'000);
  std::string deepObjects;
  for (int i = 0; i < 200'000; ++i) deepObjects += "{\"a\":";
  deepObjects += "1" + std::string(200'000, '}');
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> connId;
    std::string logged;  // the message part of the one expected line, or "" for none
  } cases[] = {
      // Written out whole, a port a million arrays deep would take far more than this stack.
      {"register-ack, port nested a million deep", R"({"type":"register-ack","remotePort":)" + deep + "}",
       std::nullopt, ""},
      {"register-ack, port in nested objects", R"({"type":"register-ack","remotePort":)" + deepObjects + "}",
       std::nullopt, ""},
      {"tunnel-open inside deep nesting", nested(100'000, R"({"type":"tunnel-open","connId":"c"})"),
       std::nullopt, ""},
      {"8 MiB of connection id", R"({"type":"tunnel-open","connId":")" + std::string(8 << 20, 'c') + "\"}",
       std::nullopt, ""},
      {"a modest nesting is still written out", R"({"type":"register-ack","remotePort":)" + nested(8) + "}",
       std::nullopt, "S<&>\x1b: 远程端口 " + nested(8)},
      {"control characters in the port text are escaped",
       "{\"type\":\"register-ack\",\"remotePort\":\"2\\u0000\\n<b>\"}", std::nullopt,
       "S<&>\x1b: 远程端口 \"2\\u0000\\n<b>\""},
      {"markup and control characters in a connection id", R"({"type":"tunnel-open","connId":"<i>\u0001&"})",
       std::string("<i>\x01&"), ""},
      {"invalid UTF-8", "{\"type\":\"tunnel-open\",\"connId\":\"\xff\xfe\"}", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = handleOnAgentThread(c.text);
    EXPECT_EQ(o.connId, c.connId);
    if (c.logged.empty()) {
      EXPECT_TRUE(o.lines.empty()) << o.lines.front();
    } else {
      ASSERT_EQ(o.lines.size(), 1u);
      EXPECT_EQ(o.lines[0].substr(o.lines[0].find(" | ") + 3), c.logged);
    }
  }
}

}  // namespace
}  // namespace korvane
