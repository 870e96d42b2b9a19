#pragma once
// A plain WebSocket client for driving korvane-relay in tests: wss (trusting the test CA) or ws
// to 127.0.0.1, every step with a deadline. Light header; Beast stays in test_link.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::relay::test {

using namespace std::chrono_literals;

struct ClientOptions {
  bool tls = true;
  std::string caFile;            // empty: the test CA (ca.pem)
  std::string host = "localhost";  // name checked against the certificate, sent as SNI and Host
};

struct Message {
  enum class Kind { Text, Binary, End, Error, Timeout };
  Kind kind = Kind::End;
  std::string data;   // payload of Text and Binary
  std::string error;  // for End and Error: what ended the link
};

const char* kindName(Message::Kind kind);

// Percent-encodes every byte but the RFC 3986 unreserved characters.
std::string pct(std::string_view value);

class TestLink {
 public:
  struct Opened {
    std::unique_ptr<TestLink> link;  // set when the upgrade succeeded
    unsigned status = 0;             // 101; the refusal's HTTP status; 0 when no answer came
    std::string error;
  };

  // Connects to 127.0.0.1:port and asks for `target` ("/?role=...").
  static Opened open(std::uint16_t port, const std::string& target, const ClientOptions& options = {},
                     std::chrono::milliseconds timeout = 10s);

  ~TestLink();
  TestLink(const TestLink&) = delete;
  TestLink& operator=(const TestLink&) = delete;

  bool sendText(std::string_view text, std::chrono::milliseconds timeout = 10s);
  bool sendBinary(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
  // Sends a close frame (code 1000) without waiting for the answer.
  bool sendClose(std::chrono::milliseconds timeout = 10s);

  // The next message; End once the link has ended, Timeout if nothing came in time.
  Message read(std::chrono::milliseconds timeout = 10s);

  // Reads until the link ends. True if it ended within `timeout`; every message that came before
  // is appended to `seen`.
  bool waitEnd(std::chrono::milliseconds timeout = 10s, std::vector<Message>* seen = nullptr);

  // Sends `out` as binary messages of at most `chunk` bytes while reading binary messages, until
  // all is sent and `expect` bytes have arrived (or the link ends, or the deadline passes).
  // Returns the bytes that arrived; any non-binary message ends the exchange.
  struct Exchange {
    std::string received;
    bool sentAll = false;
    std::size_t messages = 0;        // binary messages received
    std::size_t largestMessage = 0;  // bytes
    std::string problem;             // non-empty when something other than data arrived
  };
  Exchange exchange(const std::string& out, std::size_t expect, std::size_t chunk = 16384,
                    std::chrono::milliseconds timeout = 60s);

  // Closes the TCP connection at once, without a close frame.
  void drop();
  // Sends FIN after everything written so far (TCP half-close), without a close frame; the
  // link can still read.
  void shutdownSend();

  // Control frames seen while reading: "ping", "pong", "close".
  std::vector<std::string> controlFrames() const;

  // Sets the largest message this client accepts (default 64 MiB).
  void setReadLimit(std::size_t bytes);

 private:
  struct Impl;
  explicit TestLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct HttpReply {
  unsigned status = 0;  // 0 when no answer came
  std::string body;
  std::string error;
};

// One GET over https (or http) to 127.0.0.1:port.
HttpReply httpGet(std::uint16_t port, const std::string& target, const ClientOptions& options = {},
                  std::chrono::milliseconds timeout = 10s);

// Raw TCP: connects, sends `bytes`, then reads until the server closes or `timeout` passes.
struct RawReply {
  bool connected = false;
  bool closedByServer = false;
  std::string data;
};
RawReply rawExchange(std::uint16_t port, const std::string& bytes,
                     std::chrono::milliseconds timeout = 10s);

}  // namespace korvane::relay::test
