/*
 * Checks parseLinkTarget, redactTarget and roleName against tables of request targets.
 * parseLinkTarget returns a variant: either a LinkRequest with percent-decoded fields, or a
 * TargetRefusal with an HTTP status and a reason. Each loop selects the expected alternative with
 * std::get_if, then checks every field. The target is streamed into each failure message so the
 * failing row can be identified.
 */
#include <gtest/gtest.h>

#include "link_request.hpp"

namespace korvane::relay {
namespace {

// Keys a role does not use are expected to stay empty or zero. Agent rows expect connId "" and
// port 0. The last adb-client row expects deviceId "" even though the query supplies one.
TEST(LinkTarget, ReadsEachRoleWithDecodedValues) {
  struct Case {
    const char* target;
    LinkRole role;
    const char* deviceId;
    const char* connId;
    std::uint16_t port;
    const char* token;
  } cases[] = {
      {"/?role=agent&deviceId=SERIAL&token=T", LinkRole::Agent, "SERIAL", "", 0, "T"},
      {"/?role=adb-agent&deviceId=SERIAL&connId=c%201&token=T", LinkRole::AdbAgent, "SERIAL",
       "c 1", 0, "T"},
      {"/?role=adb-client&port=22000&token=T", LinkRole::AdbClient, "", "", 22000, "T"},
      // The client's percent-encoding: & and = cannot start a key, + stays a plus.
      {"/?role=agent&deviceId=emulator-5554&token=a%26role%3Dadb-client%20%2B%2F", LinkRole::Agent,
       "emulator-5554", "", 0, "a&role=adb-client +/"},
      {"/?role=agent&deviceId=x&token=a+b", LinkRole::Agent, "x", "", 0, "a+b"},
      {"/?role=agent&deviceId=x&token=%E4%B8%AD", LinkRole::Agent, "x", "", 0, "\xE4\xB8\xAD"},
      // A device without a serial is shared like any other.
      {"/?role=agent&deviceId=&token=T", LinkRole::Agent, "", "", 0, "T"},
      // An empty token parses; it is refused later as unknown.
      {"/?role=adb-client&port=5555&token=", LinkRole::AdbClient, "", "", 5555, ""},
      {"/?role=adb-client&port=65535&token=T", LinkRole::AdbClient, "", "", 65535, "T"},
      {"/?role=adb-client&port=1&token=T", LinkRole::AdbClient, "", "", 1, "T"},
      // Other orders and unknown keys are accepted.
      {"/?token=T&port=7&role=adb-client&extra=1", LinkRole::AdbClient, "", "", 7, "T"},
      {"/?role=adb-client&port=7&token=T&deviceId=ignored", LinkRole::AdbClient, "", "", 7, "T"},
  };
  for (const Case& c : cases) {
    const auto parsed = parseLinkTarget(c.target);
    const auto* link = std::get_if<LinkRequest>(&parsed);
    // The reason is streamed only when the assertion fails, so std::get on TargetRefusal runs only
    // when the variant holds a refusal.
    ASSERT_TRUE(link) << c.target << ": " << std::get<TargetRefusal>(parsed).reason;
    EXPECT_EQ(link->role, c.role) << c.target;
    EXPECT_EQ(link->deviceId, c.deviceId) << c.target;
    EXPECT_EQ(link->connId, c.connId) << c.target;
    EXPECT_EQ(link->port, c.port) << c.target;
    EXPECT_EQ(link->token, c.token) << c.target;
  }
}

// Each length limit is probed one byte past its kMax constant. An overlong or empty connId reports
// "bad connId" rather than a length reason. "tok%65n" decodes to token, so it counts as a repeated
// key. A wrong path gives 404, while a target not starting with "/" gives 400.
TEST(LinkTarget, RefusesMalformedTargets) {
  const std::string longToken(kMaxTokenBytes + 1, 'a');
  const std::string longDevice(kMaxDeviceIdBytes + 1, 'd');
  const std::string longConn(kMaxConnIdBytes + 1, 'c');
  struct Case {
    std::string target;
    unsigned status;
    const char* reason;
  } cases[] = {
      {"/ws?role=agent&deviceId=x&token=T", 404, "no such path"},
      {"/a/?role=agent&deviceId=x&token=T", 404, "no such path"},
      {"?role=agent&deviceId=x&token=T", 400, "malformed target"},
      {"http://host/?role=agent&deviceId=x&token=T", 400, "malformed target"},
      {"/?role=agent&deviceId=x&token=%G1", 400, "malformed target"},
      {"/?role=agent&deviceId=x&token=%4", 400, "malformed target"},
      {"/?deviceId=x&token=T", 400, "missing query key role"},
      {"/?role=Agent&deviceId=x&token=T", 400, "unknown role"},
      {"/?role=relay&deviceId=x&token=T", 400, "unknown role"},
      {"/?role=agent&deviceId=x", 400, "missing query key token"},
      {"/?role=agent&token=T", 400, "missing query key deviceId"},
      {"/?role=adb-agent&deviceId=x&token=T", 400, "missing query key connId"},
      {"/?role=adb-agent&deviceId=x&connId=&token=T", 400, "bad connId"},
      {"/?role=adb-client&token=T", 400, "missing query key port"},
      {"/?role=agent&role=adb-client&deviceId=x&token=T", 400, "repeated query key role"},
      {"/?role=agent&deviceId=x&token=T&token=U", 400, "repeated query key token"},
      {"/?role=agent&deviceId=x&tok%65n=T&token=U", 400, "repeated query key token"},
      {"/?role=agent&deviceId=x&token=" + longToken, 400, "token too long"},
      {"/?role=agent&deviceId=" + longDevice + "&token=T", 400, "deviceId too long"},
      {"/?role=adb-agent&deviceId=x&connId=" + longConn + "&token=T", 400, "bad connId"},
  };
  for (const Case& c : cases) {
    const auto parsed = parseLinkTarget(c.target);
    const auto* refusal = std::get_if<TargetRefusal>(&parsed);
    ASSERT_TRUE(refusal) << c.target;
    EXPECT_EQ(refusal->status, c.status) << c.target;
    EXPECT_EQ(refusal->reason, c.reason) << c.target;
  }
}

// Only a plain decimal port from 1 to 65535 is accepted: no sign, space, leading zero, exponent or
// hex. So "0", "65536" and "022000" are refused. Decoding happens before this check, which is why
// "%31" passes.
TEST(LinkTarget, RefusesPortsThatAreNotPlainNumbers) {
  for (const char* port : {"0", "65536", "99999", "100000", "-1", "+1", "%201", "1%20", "022000", "1e3",
                           "0x10", "abc", "", "%31"}) {
    const std::string target = std::string("/?role=adb-client&port=") + port + "&token=T";
    const auto parsed = parseLinkTarget(target);
    const auto* refusal = std::get_if<TargetRefusal>(&parsed);
    // "%31" decodes to "1", which is a fine port.
    if (std::string_view(port) == "%31") {
      EXPECT_FALSE(refusal) << target;
      continue;
    }
    ASSERT_TRUE(refusal) << target;
    EXPECT_EQ(refusal->reason, "bad port") << target;
  }
}

// Redaction rewrites the raw target. Every token value becomes "***", even a repeated one, while
// other keys and their encodings stay as written. "to%6Ben" is still masked, so key matching
// decodes the key.
TEST(LinkTarget, RedactsEveryTokenValue) {
  EXPECT_EQ(redactTarget("/?role=agent&deviceId=x&token=s%20ecret"),
            "/?role=agent&deviceId=x&token=***");
  EXPECT_EQ(redactTarget("/?token=a&role=adb-client&token=b&port=1"),
            "/?token=***&role=adb-client&token=***&port=1");
  EXPECT_EQ(redactTarget("/?role=agent&to%6Ben=secret"), "/?role=agent&to%6Ben=***");
  // Input without a leading path is not echoed back; it is replaced by a fixed placeholder.
  EXPECT_EQ(redactTarget("no target"), "(unparsable target)");
}

// These names are the same strings the parser accepts for the role key.
TEST(LinkTarget, RoleNames) {
  EXPECT_EQ(roleName(LinkRole::Agent), "agent");
  EXPECT_EQ(roleName(LinkRole::AdbAgent), "adb-agent");
  EXPECT_EQ(roleName(LinkRole::AdbClient), "adb-client");
}

}  // namespace
}  // namespace korvane::relay
