#pragma once
// The access tokens the relay admits. Light header; OpenSSL stays in tokens.cpp.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay {

// SHA-256 of a token. The relay keys everything by this digest and never keeps a token itself.
using TokenDigest = std::array<unsigned char, 32>;

TokenDigest sha256(std::string_view text);
// Lower-case hex of a digest (for "sha256:" lines; never logged).
std::string toHex(const TokenDigest& digest);

struct TokenMatch {
  TokenDigest digest;
  // Where the token came from, safe to log: "line 3" of the tokens file, or "any" when every
  // token is admitted.
  std::string label;
};

// A set of admitted tokens, read from a tokens file:
//   - one token per line, taken as it stands after leading and trailing blanks are cut;
//   - or "sha256:" and 64 hex digits, the SHA-256 of the token, so the file need hold no secret;
//   - blank lines and lines whose first non-blank character is "#" are skipped.
// Immutable once built, so any number of threads may match against it.
class TokenSet {
 public:
  // Parses the text of a tokens file. On a bad line, returns nullopt and sets `error` to a
  // message naming the line ("line 4: sha256: needs 64 hex digits").
  static std::optional<TokenSet> parse(std::string_view text, std::string& error);
  // Reads and parses a file; the error names the file.
  static std::optional<TokenSet> load(const std::string& path, std::string& error);
  // A set that admits every non-empty token; tokens then only keep users apart.
  static TokenSet any();

  // The match for a presented token, or nullopt. The token is hashed and its digest compared
  // with every entry in constant time, so the time taken does not depend on how much of it
  // matched. An empty token never matches.
  std::optional<TokenMatch> match(std::string_view token) const;

  std::size_t size() const { return entries_.size(); }
  bool admitsAny() const { return any_; }
  // True when at least one line held a token in clear (not as "sha256:").
  bool holdsClearTokens() const { return clear_; }

 private:
  struct Entry {
    TokenDigest digest;
    std::size_t line;
  };
  std::vector<Entry> entries_;
  bool any_ = false;
  bool clear_ = false;
};

}  // namespace korvane::relay
