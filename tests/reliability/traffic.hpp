#pragma once
// Traffic through the local entry for the fault and load tests.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "rig.hpp"

namespace korvane::reliability {

// One connection through the entry to the stand-in's echo: sends `bytes` of patternBytes(seed)
// in pieces of `piece`, reads each piece back and compares it. Empty when every byte came back
// in order; else what went wrong.
std::string echoRoundTrip(std::uint16_t entryPort, std::uint64_t seed, std::size_t bytes,
                          std::size_t piece = 16384);

// A connection that keeps echoing pattern bytes on a thread of its own until its connection
// ends; it counts what came back intact and notes the first byte that did not.
class EchoStream {
 public:
  EchoStream(std::uint16_t entryPort, std::uint64_t seed);
  ~EchoStream();
  EchoStream(const EchoStream&) = delete;
  EchoStream& operator=(const EchoStream&) = delete;

  std::uint64_t verified() const { return verified_.load(); }
  bool ended() const { return ended_.load(); }
  // Empty while every byte that came back was the byte sent.
  std::string problem() const;

 private:
  void run();

  Client client_;
  std::uint64_t seed_;
  std::atomic<std::uint64_t> verified_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> corrupt_{false};
  std::string problem_;
  std::thread thread_;
};

}  // namespace korvane::reliability
