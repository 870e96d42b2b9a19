#pragma once
// A small HTTP server on 127.0.0.1 that serves test pages and remembers every request, and a
// small HTTP client. Pages talk back to the test by requesting "/report?key=value".
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

struct SeenRequest {
  std::string method, target, userAgent;
};

class PageServer {
 public:
  // Listens on 127.0.0.1:port (0: any free port) and serves on a thread of its own. Throws
  // std::system_error when the port cannot be had.
  explicit PageServer(std::uint16_t port = 0);
  ~PageServer();

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"

  // Serves `html` at `path` (the target without its query). Other paths get 404.
  void page(const std::string& path, const std::string& html);

  std::vector<SeenRequest> requests() const;
  // How many requests had this path.
  std::size_t hits(const std::string& path) const;
  // The values reported under `key`, oldest first (percent-decoded).
  std::vector<std::string> reports(const std::string& key) const;
  // The newest value reported under `key`.
  std::optional<std::string> lastReport(const std::string& key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct HttpReply {
  int status = 0;
  std::string body;
};

// One request to 127.0.0.1:port; throws std::runtime_error (with the failed step) on failure or
// when `timeout` passes.
HttpReply sendRequest(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace korvane::test
