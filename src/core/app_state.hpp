#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log_book.hpp"
#include "core/stop_signal.hpp"

namespace korvane {

// One local device as the device list holds it.
struct DeviceInfo {
  std::string serial;
  std::string model;
  bool selected = false;
  bool operator==(const DeviceInfo&) const = default;
};

inline constexpr const char* kIdleText = "空闲";

// The one process-wide state, shared by reference among all threads. Each text or list has a
// mutex of its own and no code path holds two of them at once; the flags are atomics.
class AppState {
 public:
  explicit AppState(LogBook::Clock clock = &LogBook::systemClock) : logs(std::move(clock)) {}

  std::atomic<bool> serverRunning{false};
  std::atomic<bool> clientRunning{false};
  LogBook logs;

  std::string serverStatus() const;
  std::string clientStatus() const;
  void setServerStatus(std::string text);
  void setClientStatus(std::string text);

  std::vector<DeviceInfo> devices() const;
  void setDevices(std::vector<DeviceInfo> list);
  // Marks every device selected exactly when its serial is in `serials`.
  template <class Pred>
  void markSelected(Pred isSelected) {
    std::lock_guard lock(devicesMutex_);
    for (auto& d : devices_) d.selected = isSelected(d.serial);
  }

  // The stop signal of the share mode run under way (a fresh one per start). Stopping share mode
  // fires it, which ends that run's agents and tunnels at once.
  std::shared_ptr<StopSignal> shareRun() const;
  void setShareRun(std::shared_ptr<StopSignal> run);

 private:
  mutable std::mutex serverStatusMutex_;
  std::string serverStatus_ = kIdleText;
  mutable std::mutex clientStatusMutex_;
  std::string clientStatus_ = kIdleText;
  mutable std::mutex devicesMutex_;
  std::vector<DeviceInfo> devices_;
  mutable std::mutex shareRunMutex_;
  std::shared_ptr<StopSignal> shareRun_;
};

}  // namespace korvane
