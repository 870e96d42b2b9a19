#include "core/stop_signal.hpp"

#include <utility>

namespace korvane {

StopSignal::Subscription::Subscription(Subscription&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), id_(other.id_) {}

StopSignal::Subscription& StopSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    signal_ = std::exchange(other.signal_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

StopSignal::Subscription::~Subscription() { reset(); }

void StopSignal::Subscription::reset() {
  if (signal_) std::exchange(signal_, nullptr)->unsubscribe(id_);
}

void StopSignal::stop() {
  // Handlers run under the lock: once unsubscribe() has returned, its handler can no longer run,
  // so a subscriber may tear down what its handler touches right after.
  std::lock_guard lock(mutex_);
  if (stopped_.exchange(true)) return;
  for (auto& [id, handler] : handlers_) handler();
  handlers_.clear();
}

StopSignal::Subscription StopSignal::subscribe(Handler handler) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_.load()) {
      const auto id = nextId_++;
      handlers_.emplace(id, std::move(handler));
      return Subscription(this, id);
    }
  }
  handler();
  return {};
}

void StopSignal::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  handlers_.erase(id);
}

}  // namespace korvane
