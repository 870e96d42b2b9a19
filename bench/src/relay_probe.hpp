#pragma once
// Measurements made with the program's own relay link: many idle agent links held open against
// a relay, and what one link opening costs with different trusted-root sources. Light header;
// Asio stays in relay_probe.cpp.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// Agent links that register a device each and then sit idle, as a sharing computer's agents do.
class IdleAgentLinks {
 public:
  IdleAgentLinks();
  ~IdleAgentLinks();  // closes them
  IdleAgentLinks(const IdleAgentLinks&) = delete;
  IdleAgentLinks& operator=(const IdleAgentLinks&) = delete;

  // Opens `count` links to `relayBase` ("wss://127.0.0.1:PORT"), `concurrency` at a time, each
  // registering device "bench-idle-N" and waiting for the relay's "register-ack". Returns an
  // error text (empty when every link is registered) once all are done or `limit` passes.
  std::string open(const std::string& relayBase, const std::string& token, int count, int concurrency,
                   std::chrono::milliseconds limit);
  std::size_t registered() const;
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Timings of link openings, in microseconds.
struct OpeningCosts {
  std::size_t rootCount = 0;       // certificates in the system store that was loaded
  std::vector<double> loadRoots;   // reading and parsing the system's roots, as every link does
  std::vector<double> buildStore;  // a client TLS context trusting those roots
  std::vector<double> openFresh;   // a whole opening (TCP, TLS, WebSocket) loading the roots itself
  std::vector<double> openCached;  // the same with the roots read once beforehand
  std::vector<double> openOneRoot; // the same trusting only the one CA the relay needs
  std::string error;
};

// `url` is a link URL the relay accepts (an agent link); the system roots are read from
// SSL_CERT_FILE, which must also hold the CA of the relay's certificate.
OpeningCosts measureOpenings(const std::string& url, const std::string& relayCaPem, int count);

}  // namespace bench
