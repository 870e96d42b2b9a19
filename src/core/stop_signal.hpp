#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace korvane {

// A one-shot signal that a run of a mode is over. Threads that hold work for the run subscribe
// a handler; stop() calls every handler once, on the stopping thread, so a handler must only hand
// the news to its own thread (for example by posting to its io_context) and return; it runs
// under the signal's lock and must not touch the signal.
class StopSignal {
 public:
  using Handler = std::function<void()>;

  // Removes its handler when destroyed; after that the handler is never called.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();
    void reset();

   private:
    friend class StopSignal;
    Subscription(StopSignal* signal, std::uint64_t id) : signal_(signal), id_(id) {}
    StopSignal* signal_ = nullptr;
    std::uint64_t id_ = 0;
  };

  bool stopped() const { return stopped_.load(); }
  void stop();

  // Calls `handler` at once (on this thread) when the signal has already fired. The signal must
  // outlive the subscription.
  [[nodiscard]] Subscription subscribe(Handler handler);

 private:
  void unsubscribe(std::uint64_t id);

  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Handler> handlers_;
};

}  // namespace korvane
