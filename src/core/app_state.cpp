/*
 * Accessors of AppState. Each getter copies its field out under that field's own mutex, and each
 * setter moves the new value in under the same mutex, so callers only ever hold snapshots.
 */
#include "core/app_state.hpp"

namespace korvane {

std::string AppState::serverStatus() const {
  std::lock_guard lock(serverStatusMutex_);
  return serverStatus_;
}

std::string AppState::clientStatus() const {
  std::lock_guard lock(clientStatusMutex_);
  return clientStatus_;
}

void AppState::setServerStatus(std::string text) {
  std::lock_guard lock(serverStatusMutex_);
  serverStatus_ = std::move(text);
}

void AppState::setClientStatus(std::string text) {
  std::lock_guard lock(clientStatusMutex_);
  clientStatus_ = std::move(text);
}

std::vector<DeviceInfo> AppState::devices() const {
  std::lock_guard lock(devicesMutex_);
  return devices_;
}

void AppState::setDevices(std::vector<DeviceInfo> list) {
  std::lock_guard lock(devicesMutex_);
  devices_ = std::move(list);
}

// The copied shared_ptr keeps the signal alive for the caller even if setShareRun replaces it
// afterwards.
std::shared_ptr<StopSignal> AppState::shareRun() const {
  std::lock_guard lock(shareRunMutex_);
  return shareRun_;
}

void AppState::setShareRun(std::shared_ptr<StopSignal> run) {
  std::lock_guard lock(shareRunMutex_);
  shareRun_ = std::move(run);
}

}  // namespace korvane
