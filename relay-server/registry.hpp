#pragma once
// Who is online at the relay, which remote port belongs to which device, and which tunnels wait
// for their device's side.
//
// Header-only and free of sockets: `Link` is whatever object stands for one link (the server's
// Session; a plain struct in tests). The registry holds links weakly and never calls them.
// Thread-safe: every member takes the one mutex, and callers act on the links they get back only
// after it is released (lock, copy, unlock, then act).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "tokens.hpp"

namespace korvane::relay {

struct RegistryLimits {
  // Remote ports handed to devices, both ends included.
  std::uint16_t portLow = 20000;
  std::uint16_t portHigh = 29999;
  // Client links that may wait at once for one device's side to join.
  std::size_t maxPendingPerDevice = 64;
  // Links of every role that one token may hold open at once.
  std::size_t maxLinksPerToken = 1024;
};

struct RegistryCounts {
  std::size_t agents = 0;   // devices whose agent link is registered
  std::size_t devices = 0;  // devices holding a remote port, online or not
  std::size_t pending = 0;  // client links waiting for their device's side
};

template <class Link>
class Registry {
 public:
  explicit Registry(RegistryLimits limits) : limits_(limits), cursor_(limits.portLow) {}

  const RegistryLimits& limits() const { return limits_; }

  // Counts one more open link for `token`; false (nothing counted) at the limit.
  bool acquireLink(const TokenDigest& token) {
    std::lock_guard lock(mutex_);
    std::size_t& count = links_[token];
    if (count >= limits_.maxLinksPerToken) {
      if (count == 0) links_.erase(token);
      return false;
    }
    ++count;
    return true;
  }

  void releaseLink(const TokenDigest& token) {
    std::lock_guard lock(mutex_);
    auto it = links_.find(token);
    if (it == links_.end()) return;
    if (--it->second == 0) links_.erase(it);
  }

  struct Registration {
    std::uint16_t port = 0;
    // The device's previous agent link, still alive: the caller ends it.
    std::shared_ptr<Link> replaced;
  };

  // Registers `agent` as the link of (token, deviceId). The device keeps the port it had while
  // the relay runs; a new device gets the next free port. When every port is taken, the port of
  // the device that went offline longest ago is handed over. nullopt: every port belongs to an
  // online device (or one with waiting clients).
  std::optional<Registration> registerAgent(const TokenDigest& token, const std::string& deviceId,
                                            const std::shared_ptr<Link>& agent) {
    std::lock_guard lock(mutex_);
    DeviceKey key{token, deviceId};
    auto it = devices_.find(key);
    if (it == devices_.end()) {
      const std::optional<std::uint16_t> port = allocatePort();
      if (!port) return std::nullopt;
      it = devices_.emplace(key, DeviceEntry{*port}).first;
      ports_.emplace(*port, key);
    }
    DeviceEntry& entry = it->second;
    Registration result{entry.port, entry.agent.lock()};
    if (result.replaced == agent) {
      result.replaced = nullptr;
      return result;
    }
    entry.agent = agent;
    entry.online = true;
    return result;
  }

  // Marks the device offline if `agent` is still its link (its port stays reserved for it);
  // false when a newer link had taken over, or the device was offline already.
  bool agentGone(const TokenDigest& token, const std::string& deviceId, const Link* agent) {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(DeviceKey{token, deviceId});
    if (it == devices_.end()) return false;
    const auto current = it->second.agent.lock();
    if (current && current.get() != agent) return false;  // a newer link took over
    const bool wasOnline = it->second.online;
    it->second.agent.reset();
    it->second.online = false;
    if (wasOnline) it->second.offlineSince = ++sequence_;
    return wasOnline;
  }

  struct Device {
    std::string deviceId;
    std::shared_ptr<Link> agent;
    std::size_t pending = 0;
  };

  // The online device at `port`, if it was registered under `token`.
  std::optional<Device> deviceAt(std::uint16_t port, const TokenDigest& token) const {
    std::lock_guard lock(mutex_);
    const auto it = findPort(*this, port, token);
    if (it == devices_.end()) return std::nullopt;
    auto agent = it->second.agent.lock();
    if (!agent) return std::nullopt;
    return Device{it->first.deviceId, std::move(agent), it->second.pending};
  }

  enum class Refusal { NoDevice, TooManyPending, DuplicateConnId };

  // Adds a client link waiting under `connId` for the online device at `port` (same token);
  // returns that device, whose agent link the caller then asks for the device's side.
  std::variant<Device, Refusal> openPending(std::uint16_t port, const TokenDigest& token,
                                            const std::string& connId,
                                            const std::shared_ptr<Link>& client) {
    std::lock_guard lock(mutex_);
    const auto it = findPort(*this, port, token);
    if (it == devices_.end()) return Refusal::NoDevice;
    auto agent = it->second.agent.lock();
    if (!agent) return Refusal::NoDevice;
    if (it->second.pending >= limits_.maxPendingPerDevice) return Refusal::TooManyPending;
    if (pending_.count(connId)) return Refusal::DuplicateConnId;
    pending_.emplace(connId, PendingEntry{it->first, client});
    ++it->second.pending;
    return Device{it->first.deviceId, std::move(agent), it->second.pending};
  }

  // Whether a client waits under `connId` for (token, deviceId).
  bool hasPending(const TokenDigest& token, const std::string& deviceId,
                  const std::string& connId) const {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(connId);
    return it != pending_.end() && it->second.key == DeviceKey{token, deviceId} &&
           !it->second.client.expired();
  }

  // Removes and returns the client waiting under `connId` for (token, deviceId); null when there
  // is none (never was, timed out, or taken already). Exactly one of takePending and dropPending
  // wins for one waiting client.
  std::shared_ptr<Link> takePending(const TokenDigest& token, const std::string& deviceId,
                                    const std::string& connId) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(connId);
    if (it == pending_.end() || !(it->second.key == DeviceKey{token, deviceId})) return nullptr;
    auto client = it->second.client.lock();
    erasePending(it);
    return client;
  }

  // Removes the wait of `client` under `connId`; false when it was taken (or gone) already.
  bool dropPending(const std::string& connId, const Link* client) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(connId);
    if (it == pending_.end()) return false;
    const auto current = it->second.client.lock();
    if (current && current.get() != client) return false;
    erasePending(it);
    return true;
  }

  RegistryCounts counts() const {
    std::lock_guard lock(mutex_);
    RegistryCounts counts{0, devices_.size(), pending_.size()};
    for (const auto& [key, entry] : devices_) counts.agents += entry.agent.expired() ? 0 : 1;
    return counts;
  }

  std::size_t linksOf(const TokenDigest& token) const {
    std::lock_guard lock(mutex_);
    auto it = links_.find(token);
    return it == links_.end() ? 0 : it->second;
  }

 private:
  struct DeviceKey {
    TokenDigest token;
    std::string deviceId;
    bool operator<(const DeviceKey& o) const {
      return token != o.token ? token < o.token : deviceId < o.deviceId;
    }
    bool operator==(const DeviceKey& o) const {
      return token == o.token && deviceId == o.deviceId;
    }
  };
  struct DeviceEntry {
    std::uint16_t port = 0;
    std::weak_ptr<Link> agent;  // expired while the device is offline
    bool online = false;        // registered and not yet reported gone
    std::uint64_t offlineSince = 0;
    std::size_t pending = 0;
  };
  struct PendingEntry {
    DeviceKey key;
    std::weak_ptr<Link> client;
  };

  // Called with the mutex held: the device at `port` if registered under `token`, else end().
  template <class Self>
  static auto findPort(Self& self, std::uint16_t port, const TokenDigest& token)
      -> decltype(self.devices_.begin()) {
    auto p = self.ports_.find(port);
    if (p == self.ports_.end() || p->second.token != token) return self.devices_.end();
    return self.devices_.find(p->second);
  }

  void erasePending(typename std::unordered_map<std::string, PendingEntry>::iterator it) {
    auto d = devices_.find(it->second.key);
    if (d != devices_.end() && d->second.pending > 0) --d->second.pending;
    pending_.erase(it);
  }

  std::optional<std::uint16_t> allocatePort() {
    const std::size_t span = std::size_t(limits_.portHigh) - limits_.portLow + 1;
    for (std::size_t i = 0; i < span; ++i) {
      const std::uint16_t port = cursor_;
      cursor_ = cursor_ == limits_.portHigh ? limits_.portLow : std::uint16_t(cursor_ + 1);
      if (!ports_.count(port)) return port;
    }
    // Every port is held: take back the one of the device offline longest, if any.
    auto oldest = devices_.end();
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      const DeviceEntry& e = it->second;
      if (!e.agent.expired() || e.pending > 0) continue;
      if (oldest == devices_.end() || e.offlineSince < oldest->second.offlineSince) oldest = it;
    }
    if (oldest == devices_.end()) return std::nullopt;
    const std::uint16_t port = oldest->second.port;
    ports_.erase(port);
    devices_.erase(oldest);
    return port;
  }

  const RegistryLimits limits_;
  mutable std::mutex mutex_;
  std::map<DeviceKey, DeviceEntry> devices_;
  std::unordered_map<std::uint16_t, DeviceKey> ports_;
  std::unordered_map<std::string, PendingEntry> pending_;
  std::map<TokenDigest, std::size_t> links_;
  std::uint16_t cursor_;
  std::uint64_t sequence_ = 0;
};

}  // namespace korvane::relay
