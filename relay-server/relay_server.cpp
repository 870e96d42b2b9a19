/*
 * Assembles the relay around one shared ServerCore. The constructor loads the TLS context and the
 * token set into the core and creates the listener. start() then runs the listener and launches
 * the network threads on the core's io_context. stop() closes the listener and every live session,
 * waits for the threads to leave the loop, and joins them. reload() builds both replacements
 * before installing either, so a failure leaves the running settings untouched.
 */
#include "relay_server.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <vector>

#include "listener.hpp"
#include "server_core.hpp"
#include "session.hpp"

namespace korvane::relay {

std::string healthJson(const RelayCounts& counts) {
  return nlohmann::json{{"agents", counts.agents},
                        {"connections", counts.connections},
                        {"pending", counts.pending},
                        {"tunnels", counts.tunnels}}
      .dump();
}

struct RelayServer::Impl {
  Impl(ServerOptions options, Logger::Sink sink) : core(std::move(options), std::move(sink)) {}

  // Calls io_context::run again after a handler throws and leaves only when run returns normally.
  // It then decrements `running` under the mutex and wakes stop(), which is waiting for zero.
  void runThread() {
    for (;;) {
      try {
        core.ioc.run();
        break;
      } catch (const std::exception& e) {
        // A handler threw (out of memory and the like): log it and keep serving.
        core.log.error(std::string("Unexpected error in the network loop: ") + e.what());
      }
    }
    std::lock_guard lock(mutex);
    --running;
    threadsDone.notify_all();
  }

  ServerCore core;
  std::shared_ptr<Listener> listener;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable threadsDone;
  // Network threads still inside runThread. Guarded by `mutex`.
  std::size_t running = 0;
  bool started = false;
  bool stopped = false;
};

RelayServer::RelayServer(ServerOptions options, Logger::Sink logSink)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(logSink))) {
  ServerCore& core = impl_->core;
  // Both loaders throw std::runtime_error, so a bad file ends construction before any listener
  // exists.
  if (!core.options.plain) core.setTls(makeTlsContext(core.options.certFile, core.options.keyFile));
  auto tokens = loadTokens(core.options);
  if (!tokens->admitsAny() && tokens->size() == 0) {
    core.log.warn("The tokens file admits no token yet; every link is refused until it does");
  }
  core.setTokens(std::move(tokens));
  impl_->listener = std::make_shared<Listener>(core);
}

RelayServer::~RelayServer() { stop(); }

void RelayServer::start() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->started) return;
  impl_->started = true;
  ServerCore& core = impl_->core;
  unsigned count = core.options.threads;
  // hardware_concurrency may return 0, so max guarantees at least one thread.
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  impl_->listener->start();
  // Set while start() holds the mutex, so a thread that finishes at once blocks on the mutex and
  // cannot decrement before the count is in place.
  impl_->running = count;
  for (unsigned i = 0; i < count; ++i) {
    // The raw Impl pointer stays valid because the destructor calls stop(), which joins every
    // thread before impl_ is freed.
    impl_->threads.emplace_back([impl = impl_.get()] { impl->runThread(); });
  }
  core.log.info(std::string("Listening on ") + listenAddress() +
                (core.options.plain ? " (plain WebSocket)" : " (TLS)") + " with " +
                std::to_string(count) + " threads, remote ports " +
                std::to_string(core.options.portLow) + "-" + std::to_string(core.options.portHigh));
}

std::uint16_t RelayServer::port() const { return impl_->listener->endpoint().port(); }

std::string RelayServer::listenAddress() const { return endpointText(impl_->listener->endpoint()); }

void RelayServer::stop() {
  std::unique_lock lock(impl_->mutex);
  // Does nothing before start(). The `stopped` flag makes a second call, including the
  // destructor's, return at once.
  if (!impl_->started || impl_->stopped) return;
  impl_->stopped = true;
  ServerCore& core = impl_->core;
  core.stopping = true;
  core.log.info("Stopping: closing the listener and every link");
  impl_->listener->stop();
  // Posts closeNow to each session's strand; the network threads run these posts.
  for (const auto& session : core.liveSessions()) closeSession(session);
  // With the listener and every link closed the loop runs out of work and the threads end.
  if (!impl_->threadsDone.wait_for(lock, std::chrono::seconds(5),
                                   [&] { return impl_->running == 0; })) {
    core.log.warn("Links did not wind down in time; stopping the network loop");
    // Makes run() return in every thread, so each runThread breaks out and decrements `running`.
    core.ioc.stop();
  }
  // Unlocked before join, because each exiting thread still needs the mutex to decrement
  // `running`.
  lock.unlock();
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  core.log.info("Stopped");
}

std::string RelayServer::reload() {
  ServerCore& core = impl_->core;
  try {
    std::shared_ptr<boost::asio::ssl::context> tls;
    if (!core.options.plain) tls = makeTlsContext(core.options.certFile, core.options.keyFile);
    auto tokens = loadTokens(core.options);
    // Read before `tokens` is moved into the core.
    const std::size_t count = tokens->size();
    // Installed only after the token file also loaded, so an exception from either loader changes
    // nothing.
    if (tls) core.setTls(std::move(tls));
    const bool any = tokens->admitsAny();
    core.setTokens(std::move(tokens));
    core.log.info("Reloaded: " + (any ? std::string("every token admitted") :
                                        std::to_string(count) + " tokens") +
                  (core.options.plain ? "" : ", certificate re-read"));
    return {};
  } catch (const std::exception& e) {
    core.log.error(std::string("Reload failed, keeping the previous settings: ") + e.what());
    return e.what();
  }
}

RelayCounts RelayServer::counts() const {
  const ServerCore& core = impl_->core;
  const RegistryCounts r = core.registry.counts();
  // The registry and the two atomics are read one after another, so the four numbers are not one
  // snapshot.
  return RelayCounts{r.agents, core.connections.load(), r.pending, core.tunnels.load()};
}

}  // namespace korvane::relay
