/*
 * Builds and queries the set of admitted tokens. parse turns tokens-file text into digest entries
 * tagged with their line numbers, and load reads a file and adds the path to parse's error. match
 * hashes a presented token and scans every entry. Clear-text tokens are hashed while parsing, so
 * each entry holds only a digest and its line.
 */
#include "tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace korvane::relay {
namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TokenDigest sha256(std::string_view text) {
  TokenDigest digest{};
  unsigned int size = 0;
  // EVP_Digest only fails when the library cannot allocate; a zero digest then matches nothing
  // that a real token hashes to.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    digest.fill(0);
  }
  return digest;
}

std::string toHex(const TokenDigest& digest) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // High nibble first, so the byte 0xa3 gives "a3".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::optional<TokenSet> TokenSet::parse(std::string_view text, std::string& error) {
  TokenSet set;
  std::size_t lineNo = 0;
  // Running while pos <= size reads a last line that has no newline; text ending in '\n' yields
  // one extra empty line, which is skipped.
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    ++lineNo;
    const std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    // The test is made on the trimmed line, so an indented "#" still marks a comment.
    if (line.empty() || line.front() == '#') continue;

    Entry entry{{}, lineNo};
    constexpr std::string_view prefix = "sha256:";
    if (line.substr(0, prefix.size()) == prefix) {
      const std::string_view hex = trim(line.substr(prefix.size()));
      bool valid = hex.size() == 64;
      // Each pair becomes hi * 16 + lo; for example "a3" gives 10 * 16 + 3 = 163. Upper-case
      // digits are accepted, and the loop stops at the first bad digit.
      for (std::size_t i = 0; valid && i < 32; ++i) {
        const int hi = hexValue(hex[2 * i]);
        const int lo = hexValue(hex[2 * i + 1]);
        valid = hi >= 0 && lo >= 0;
        entry.digest[i] = static_cast<unsigned char>(hi * 16 + lo);
      }
      if (!valid) {
        error = "line " + std::to_string(lineNo) + ": sha256: needs 64 hex digits";
        return std::nullopt;
      }
    } else {
      // Any line not starting exactly with "sha256:" is taken as a clear token, including a
      // misspelt prefix such as "SHA256:".
      entry.digest = sha256(line);
      set.clear_ = true;
    }
    set.entries_.push_back(entry);
  }
  return set;
}

std::optional<TokenSet> TokenSet::load(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read tokens file " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    error = "cannot read tokens file " + path;
    return std::nullopt;
  }
  std::string lineError;
  auto set = parse(text.str(), lineError);
  if (!set) error = "tokens file " + path + ", " + lineError;
  return set;
}

TokenSet TokenSet::any() {
  TokenSet set;
  set.any_ = true;
  return set;
}

std::optional<TokenMatch> TokenSet::match(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  const TokenDigest digest = sha256(token);
  // With any_ set the entries are never consulted, but the digest is still returned.
  if (any_) return TokenMatch{digest, "any"};
  // Every entry is compared, match or not, so that timing tells nothing about the set.
  std::size_t found = 0;
  for (const Entry& entry : entries_) {
    const bool same = CRYPTO_memcmp(entry.digest.data(), digest.data(), digest.size()) == 0;
    // Only the first matching line is kept, so duplicates report the earliest one; lines count
    // from 1, so 0 means no match.
    if (same && found == 0) found = entry.line;
  }
  if (found == 0) return std::nullopt;
  return TokenMatch{digest, "line " + std::to_string(found)};
}

}  // namespace korvane::relay
