/*
 * Checks how TokenSet reads a token file and matches presented tokens. Clear lines and "sha256:"
 * lines are kept with a label naming their 1-based line, while blank and "#" lines are skipped and
 * malformed digests fail with their line number. The tests also cover the empty set, the admit-all
 * set and a missing file, and pin sha256/toHex to a fixed digest.
 */
#include <gtest/gtest.h>

#include "tokens.hpp"

namespace korvane::relay {
namespace {

TEST(TokenSet, ReadsClearAndHashedLinesAndSkipsTheRest) {
  const std::string text =
      "# operators\n"
      "alpha-secret\r\n"
      "\n"
      "   \t\n"
      "  padded token  \n"
      "   # indented comment\n"
      "sha256:" + toHex(sha256("beta-secret")) + "\n"
      "sha256:" + [] {
        // The digest is written in uppercase to show that hex digits are accepted in either case.
        std::string upper = toHex(sha256("gamma"));
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return upper;
      }() +
      "\n"
      "last-without-newline";
  std::string error;
  const auto set = TokenSet::parse(text, error);
  ASSERT_TRUE(set) << error;
  EXPECT_EQ(set->size(), 5u);
  // One clear line is enough for holdsClearTokens to be true.
  EXPECT_TRUE(set->holdsClearTokens());

  struct Case {
    const char* token;
    const char* label;  // empty: refused
  } cases[] = {
      {"alpha-secret", "line 2"},   {"padded token", "line 5"}, {"beta-secret", "line 7"},
      {"gamma", "line 8"},          {"last-without-newline", "line 9"},
      {"alpha-secret\r", ""},       {"alpha", ""},              {"alpha-secret ", ""},
      {"# operators", ""},          {"", ""},                   {"BETA-SECRET", ""},
  };
  // The refused cases show that a CR before the newline and surrounding spaces are stripped, and
  // that matching is exact and case-sensitive.
  for (const Case& c : cases) {
    const auto match = set->match(c.token);
    if (*c.label == '\0') {
      EXPECT_FALSE(match) << "token \"" << c.token << "\"";
    } else {
      ASSERT_TRUE(match) << "token \"" << c.token << "\"";
      EXPECT_EQ(match->label, c.label);
      // A match reports the digest of the presented token, whether its line held the clear token
      // or the hash.
      EXPECT_EQ(match->digest, sha256(c.token));
    }
  }
}

TEST(TokenSet, HashedOnlyFileHoldsNoClearToken) {
  std::string error;
  const auto set = TokenSet::parse("sha256:" + toHex(sha256("x")) + "\n", error);
  ASSERT_TRUE(set) << error;
  EXPECT_FALSE(set->holdsClearTokens());
  EXPECT_TRUE(set->match("x"));
}

TEST(TokenSet, BadDigestLinesAreRefusedWithTheirLine) {
  const std::string good = toHex(sha256("x"));
  const std::string cases[] = {
      "sha256:" + good.substr(1),          // 63 digits
      "sha256:" + good + "0",              // 65 digits
      "sha256:" + good.substr(1) + "g",    // not hex
      "sha256:",                           // nothing
  };
  for (const std::string& line : cases) {
    std::string error;
    EXPECT_FALSE(TokenSet::parse("ok\n\n" + line + "\n", error)) << line;
    EXPECT_EQ(error, "line 3: sha256: needs 64 hex digits") << line;
  }
}

TEST(TokenSet, EmptyFileAdmitsNobody) {
  std::string error;
  const auto set = TokenSet::parse("# nobody yet\n\n", error);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 0u);
  EXPECT_FALSE(set->match("anything"));
}

// Every non-empty token is admitted under the label "any", and distinct tokens get distinct
// digests.
TEST(TokenSet, AnyAdmitsEveryNonEmptyTokenUnderItsOwnDigest) {
  const TokenSet any = TokenSet::any();
  EXPECT_FALSE(any.match(""));
  const auto a = any.match("a");
  const auto b = any.match("b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->digest, b->digest);
  EXPECT_EQ(a->label, "any");
}

TEST(TokenSet, MissingFileNamesTheFile) {
  std::string error;
  EXPECT_FALSE(TokenSet::load("/nonexistent/korvane-tokens", error));
  EXPECT_NE(error.find("/nonexistent/korvane-tokens"), std::string::npos) << error;
}

// A fixed digest of "abc" pins both the hashing and the lowercase hex output.
TEST(Sha256, KnownDigest) {
  EXPECT_EQ(toHex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace korvane::relay
