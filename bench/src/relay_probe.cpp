/*
 * Holds many registered agent links open against a relay, and times link openings with different
 * sources of trusted roots, all with the program's own RelayLink. In IdleAgentLinks, open spawns
 * worker coroutines onto a one-thread io_context and then polls from the calling thread until the
 * last worker has ended or the limit passes. close later stops that thread. measureOpenings first
 * times root loading and store building directly. It then runs one coroutine that opens links in
 * three configurations, round by round, each opening timed on its own.
 */
#include "relay_probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <future>
#include <list>
#include <thread>

#include "relay/link_options.hpp"
#include "relay/link_url.hpp"
#include "relay/relay_link.hpp"

namespace bench {

namespace asio = boost::asio;
using korvane::LinkEvent;
using korvane::RelayLink;
using Clock = std::chrono::steady_clock;

namespace {

// Converts to fractional microseconds, so 1.5 ms gives 1500.0.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

// ---- idle agent links -----------------------------------------------------------------------

struct IdleAgentLinks::Impl {
  // The hint of 1 matches the single thread that open starts; every worker and reader coroutine
  // runs there.
  asio::io_context ioc{1};
  std::thread thread;
  // A list, because each reader coroutine keeps a reference to its link, and list nodes stay in
  // place while later links are appended.
  std::list<RelayLink> links;  // only touched on the io thread
  // Counts links that got their register-ack; the calling thread reads it through registered() and
  // in open's timeout text.
  std::atomic<std::size_t> registered{0};
  // Set by the completion handler of the last worker to end, whether it ran out of indices,
  // stopped on an error or threw.
  std::atomic<bool> finished{false};
  std::string firstError;      // io thread until `finished`

  // Handles the indices first, first+step, … below count. With count 10 and step 3, worker 1 opens
  // 1, 4 and 7. A failure ends only this worker; the others go on, and only the earliest error
  // text is kept.
  asio::awaitable<void> worker(std::string base, std::string token, int first, int step, int count) {
    for (int i = first; i < count; i += step) {
      const std::string device = "bench-idle-" + std::to_string(i);
      auto opened = co_await RelayLink::open(korvane::agentUrl(base, device, token));
      if (auto* error = std::get_if<std::string>(&opened)) {
        if (firstError.empty()) firstError = "agent link " + device + ": " + *error;
        co_return;
      }
      // Stored before registering, so close() also closes links whose registration then fails.
      RelayLink& link = links.emplace_back(std::move(std::get<RelayLink>(opened)));
      const std::string hello =
          nlohmann::json{{"deviceId", device}, {"model", "bench"}, {"type", "register"}}.dump();
      if (auto error = co_await link.sendText(hello)) {
        if (firstError.empty()) firstError = "agent link " + device + ": " + *error;
        co_return;
      }
      const LinkEvent ack = co_await link.receive();
      if (ack.kind != LinkEvent::Kind::Text || ack.text().find("register-ack") == std::string_view::npos) {
        if (firstError.empty()) firstError = "agent link " + device + " got no register-ack";
        co_return;
      }
      ++registered;
      // From here the link idles with a receive outstanding, like a device agent's.
      asio::co_spawn(ioc, [&link]() -> asio::awaitable<void> {
        for (;;) {
          const LinkEvent ev = co_await link.receive();
          if (ev.kind == LinkEvent::Kind::End || ev.kind == LinkEvent::Kind::Error) co_return;
        }
      }, asio::detached);
    }
  }
};

IdleAgentLinks::IdleAgentLinks() : impl_(std::make_unique<Impl>()) {}
IdleAgentLinks::~IdleAgentLinks() { close(); }

std::string IdleAgentLinks::open(const std::string& relayBase, const std::string& token, int count,
                                 int concurrency, std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  // Shared, so every completion handler counts down the same number; the one that reaches 0 sets
  // `finished`.
  auto remaining = std::make_shared<std::atomic<int>>(concurrency);
  for (int w = 0; w < concurrency; ++w) {
    asio::co_spawn(m.ioc, m.worker(relayBase, token, w, concurrency, count),
                   [&m, remaining](std::exception_ptr) {
                     if (--*remaining == 0) m.finished = true;
                   });
  }
  // Started after spawning, so the workers begin once run() starts. The work guard keeps run()
  // alive after all workers end, even with no links left, so close's posted handlers still run.
  m.thread = std::thread([&m] {
    auto guard = asio::make_work_guard(m.ioc);
    m.ioc.run();
  });
  const auto deadline = Clock::now() + limit;
  while (!m.finished && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // On timeout the io thread keeps running; close(), or the destructor, stops it.
  if (!m.finished) return "only " + std::to_string(m.registered.load()) + " of " + std::to_string(count) +
                          " agent links registered in time";
  // Read only after `finished`, when no worker writes it anymore.
  if (!m.firstError.empty()) return m.firstError;
  return {};
}

std::size_t IdleAgentLinks::registered() const { return impl_->registered.load(); }

void IdleAgentLinks::close() {
  Impl& m = *impl_;
  // No joinable thread means open never ran or close already ran, so a second close, or the
  // destructor after close, does nothing.
  if (!m.thread.joinable()) return;
  std::promise<void> closed;
  // Closing is done on the io thread, because links are touched only there; the wait is capped at
  // 30 s.
  asio::post(m.ioc, [&m, &closed] {
    for (auto& link : m.links) link.close();
    closed.set_value();
  });
  closed.get_future().wait_for(std::chrono::seconds(30));
  // Let the readers see their End, then stop.
  asio::post(m.ioc, [&m] { m.ioc.stop(); });
  m.thread.join();
  // Cleared after the join, so no coroutine can still reach a link being destroyed.
  m.links.clear();
}

// ---- opening costs --------------------------------------------------------------------------

namespace {

// What the link does with its roots for every opening: a client context and a store of them.
void buildClientContext(const korvane::RootCertificates& roots) {
  // Built and then dropped; only the time it takes is used.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  for (const auto& der : roots.der) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    // Roots that do not decode are skipped, not counted as errors.
    if (!cert) continue;
    X509_STORE_add_cert(store, cert);
    // The store takes its own reference, so this one is released.
    X509_free(cert);
  }
}

// Converts only the first certificate in the PEM text; returns an empty string when parsing or
// encoding fails.
std::string pemToDer(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) return {};
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert, &out);
  std::string der = size > 0 ? std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(size)) : "";
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

}  // namespace

OpeningCosts measureOpenings(const std::string& url, const std::string& relayCaPem, int count) {
  OpeningCosts costs;
  // Loaded once outside the timed loop; it gives rootCount and is what the cached variant hands
  // out.
  const korvane::RootCertificates system = korvane::systemRootCertificates();
  costs.rootCount = system.der.size();
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    const auto loaded = korvane::systemRootCertificates();
    costs.loadRoots.push_back(micros(Clock::now() - start));
    start = Clock::now();
    buildClientContext(loaded);
    costs.buildStore.push_back(micros(Clock::now() - start));
  }

  const std::string caDer = pemToDer(relayCaPem);
  if (caDer.empty()) {
    costs.error = "the relay's CA does not parse";
    return costs;
  }
  struct Variant {
    std::vector<double>* samples;
    korvane::LinkOptions options;
  };
  // `fresh` keeps the default roots source. `cached` returns a copy of the set read above. `one`
  // trusts only the relay's CA.
  korvane::LinkOptions fresh, cached, one;
  cached.roots = [system] { return system; };
  one.roots = [caDer] { return korvane::RootCertificates{{caDer}, {}}; };
  // Each variant holds its own copy of the options and a pointer to the sample vector it fills.
  const Variant variants[] = {{&costs.openFresh, fresh}, {&costs.openCached, cached}, {&costs.openOneRoot, one}};

  asio::io_context ioc{1};
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    // Interleaved, so that a busy moment of the machine hits all three alike.
    for (int i = 0; i < count; ++i) {
      for (const auto& v : variants) {
        const auto start = Clock::now();
        // Only the opening is timed; `opened` goes out of scope at the end of each pass, so each
        // link lives only for its own sample.
        auto opened = co_await RelayLink::open(url, v.options);
        const double taken = micros(Clock::now() - start);
        // The first failed opening ends all measuring; samples taken so far are kept.
        if (auto* error = std::get_if<std::string>(&opened)) {
          costs.error = *error;
          co_return;
        }
        v.samples->push_back(taken);
      }
    }
  }, asio::detached);
  // Caps the whole run at 120 s; a coroutine still running then never resumes.
  ioc.run_for(std::chrono::seconds(120));
  // openFresh comes first in each round, so fewer fresh samples than `count` (say 30 of 50) means
  // the rounds did not finish.
  if (costs.error.empty() && static_cast<int>(costs.openFresh.size()) < count)
    costs.error = "link openings did not finish in time";
  return costs;
}

}  // namespace bench
