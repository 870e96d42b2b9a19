/*
 * Tests Registry, instantiated with FakeLink, whose only content is an id. What matters is
 * therefore the identity and the lifetime of each shared_ptr. limits() builds a small registry
 * (ports 20000–29999 unless given, 2 pending waits per device, 3 links per token), so each limit
 * is reached in a few calls. registerAgent gives each token-and-device pair a port, and agentGone
 * takes a device offline. openPending, takePending and dropPending pair a waiting client with the
 * device side, and acquireLink and releaseLink count links per token. The last test races take
 * against drop on two threads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "registry.hpp"

namespace korvane::relay {
namespace {

struct FakeLink {
  int id = 0;
};
using TestRegistry = Registry<FakeLink>;

// The registry is keyed by TokenDigest, so the tokens are passed as their sha256 digests.
const TokenDigest kAlice = sha256("alice");
const TokenDigest kBob = sha256("bob");

// Each call makes a distinct object. agentGone and dropPending take raw pointers, so links are
// told apart by address.
std::shared_ptr<FakeLink> link(int id) { return std::make_shared<FakeLink>(FakeLink{id}); }

RegistryLimits limits(std::uint16_t low = 20000, std::uint16_t high = 29999) {
  RegistryLimits l;
  l.portLow = low;
  l.portHigh = high;
  l.maxPendingPerDevice = 2;
  l.maxLinksPerToken = 3;
  return l;
}

TEST(Registry, DeviceKeepsItsPortAcrossReconnects) {
  TestRegistry registry(limits());
  auto first = link(1);
  const auto a = registry.registerAgent(kAlice, "SERIAL", first);
  ASSERT_TRUE(a);
  // The first device registered gets portLow, 20000.
  EXPECT_EQ(a->port, 20000);
  EXPECT_FALSE(a->replaced);

  // A second registration on the same link changes nothing.
  const auto again = registry.registerAgent(kAlice, "SERIAL", first);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, 20000);
  EXPECT_FALSE(again->replaced);

  // agentGone succeeds only for the device's current link. The second call finds the device
  // already offline and returns false.
  EXPECT_TRUE(registry.agentGone(kAlice, "SERIAL", first.get()));
  EXPECT_FALSE(registry.agentGone(kAlice, "SERIAL", first.get()));  // offline already
  // While offline, the device still holds port 20000 (devices stays 1), but deviceAt does not
  // return it.
  EXPECT_FALSE(registry.deviceAt(20000, kAlice));
  EXPECT_EQ(registry.counts().agents, 0u);
  EXPECT_EQ(registry.counts().devices, 1u);

  auto second = link(2);
  const auto b = registry.registerAgent(kAlice, "SERIAL", second);
  ASSERT_TRUE(b);
  // The reconnect gets the same port because the device kept it while offline. replaced is empty
  // since no live link was displaced.
  EXPECT_EQ(b->port, 20000);
  EXPECT_FALSE(b->replaced);
  const auto device = registry.deviceAt(20000, kAlice);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->agent, second);
  EXPECT_EQ(device->deviceId, "SERIAL");
}

TEST(Registry, NewLinkReplacesTheOldOneAndTheOldOneCannotUnregisterIt) {
  TestRegistry registry(limits());
  auto old = link(1);
  auto fresh = link(2);
  ASSERT_TRUE(registry.registerAgent(kAlice, "SERIAL", old));
  const auto r = registry.registerAgent(kAlice, "SERIAL", fresh);
  ASSERT_TRUE(r);
  // replaced hands back the displaced link, so the caller can end it.
  EXPECT_EQ(r->replaced, old);
  EXPECT_EQ(r->port, 20000);

  // The replaced link ending later must not take the device offline.
  EXPECT_FALSE(registry.agentGone(kAlice, "SERIAL", old.get()));
  const auto device = registry.deviceAt(20000, kAlice);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->agent, fresh);
  EXPECT_EQ(registry.counts().agents, 1u);
}

// Ports follow the order of first registration. alice/one gets 20000 and alice/two 20001. bob/one
// gets 20002: same id, other token. alice/"" gets 20003: an empty id is a device too. alice/one
// again gets 20000, with link 4 replacing link 0.
TEST(Registry, PortsAreDistinctPerTokenAndDevice) {
  TestRegistry registry(limits());
  struct Case {
    const TokenDigest* token;
    const char* device;
    std::uint16_t port;
  } cases[] = {
      {&kAlice, "one", 20000}, {&kAlice, "two", 20001}, {&kBob, "one", 20002}, {&kAlice, "", 20003},
      {&kAlice, "one", 20000},
  };
  std::vector<std::shared_ptr<FakeLink>> links;
  for (const Case& c : cases) {
    links.push_back(link(int(links.size())));
    const auto r = registry.registerAgent(*c.token, c.device, links.back());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->port, c.port) << c.device;
  }
  // A port answers only to the token it was registered under.
  EXPECT_TRUE(registry.deviceAt(20002, kBob));
  // Port 20002 belongs to bob, so alice's lookup there fails. 20004 was never assigned.
  EXPECT_FALSE(registry.deviceAt(20002, kAlice));
  EXPECT_FALSE(registry.deviceAt(20001, kBob));
  EXPECT_FALSE(registry.deviceAt(20004, kAlice));
}

TEST(Registry, FullRangeHandsOverThePortOfTheDeviceOfflineLongest) {
  // A range of two ports, 30000 and 30001.
  TestRegistry registry(limits(30000, 30001));
  auto a = link(1), b = link(2), c = link(3);
  ASSERT_EQ(registry.registerAgent(kAlice, "a", a)->port, 30000);
  ASSERT_EQ(registry.registerAgent(kAlice, "b", b)->port, 30001);
  // Both online: no port for a third device.
  EXPECT_FALSE(registry.registerAgent(kAlice, "c", c));

  registry.agentGone(kAlice, "b", b.get());
  registry.agentGone(kAlice, "a", a.get());
  // b went offline first, so its port goes.
  const auto r = registry.registerAgent(kAlice, "c", c);
  ASSERT_TRUE(r);
  // b went offline before a, so c takes b's port 30001.
  EXPECT_EQ(r->port, 30001);
  // b lost its port, so back again it counts as new: now a is the one offline longest.
  auto b2 = link(4);
  const auto rb = registry.registerAgent(kAlice, "b", b2);
  ASSERT_TRUE(rb);
  // The range is full with c online and a offline, so a's 30000 is reclaimed for b.
  EXPECT_EQ(rb->port, 30000);
  ASSERT_TRUE(registry.deviceAt(30000, kAlice));
  EXPECT_EQ(registry.deviceAt(30000, kAlice)->deviceId, "b");
}

TEST(Registry, DeviceWithWaitingClientsKeepsItsPort) {
  // With a single port, a device that is offline but still has one waiting client keeps the port.
  // Even a registration under another token is refused until the wait is dropped.
  TestRegistry registry(limits(30000, 30000));
  auto a = link(1), client = link(2), b = link(3);
  ASSERT_TRUE(registry.registerAgent(kAlice, "a", a));
  ASSERT_TRUE(std::holds_alternative<TestRegistry::Device>(
      registry.openPending(30000, kAlice, "c1", client)));
  registry.agentGone(kAlice, "a", a.get());
  EXPECT_FALSE(registry.registerAgent(kBob, "b", b));
  ASSERT_TRUE(registry.dropPending("c1", client.get()));
  EXPECT_TRUE(registry.registerAgent(kBob, "b", b));
}

TEST(Registry, ExpiredAgentCountsAsOffline) {
  TestRegistry registry(limits());
  auto a = link(1);
  ASSERT_TRUE(registry.registerAgent(kAlice, "a", a));
  // This drops the only strong reference the test holds. The test expects the registry not to keep
  // the link alive, and to treat the device as offline without an agentGone call.
  a.reset();
  EXPECT_FALSE(registry.deviceAt(20000, kAlice));
  EXPECT_EQ(registry.counts().agents, 0u);
  auto again = link(2);
  const auto r = registry.registerAgent(kAlice, "a", again);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->port, 20000);
  EXPECT_FALSE(r->replaced);
}

TEST(Registry, PendingTunnelsPairByTokenDeviceAndConnId) {
  TestRegistry registry(limits());
  auto agent = link(1), client = link(2);
  ASSERT_TRUE(registry.registerAgent(kAlice, "dev", agent));

  // openPending returns a variant, either the Device (carrying the agent link and id) or a
  // Refusal.
  const auto opened = registry.openPending(20000, kAlice, "conn-1", client);
  const auto* device = std::get_if<TestRegistry::Device>(&opened);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->agent, agent);
  EXPECT_EQ(device->deviceId, "dev");
  EXPECT_EQ(registry.counts().pending, 1u);

  struct Probe {
    const TokenDigest* token;
    const char* device;
    const char* conn;
  } wrong[] = {{&kBob, "dev", "conn-1"}, {&kAlice, "other", "conn-1"}, {&kAlice, "dev", "conn-2"}};
  for (const Probe& p : wrong) {
    EXPECT_FALSE(registry.hasPending(*p.token, p.device, p.conn)) << p.device << " " << p.conn;
    EXPECT_FALSE(registry.takePending(*p.token, p.device, p.conn)) << p.device << " " << p.conn;
  }
  EXPECT_TRUE(registry.hasPending(kAlice, "dev", "conn-1"));
  // takePending returns the waiting client link and removes the wait, which also lowers pending.
  EXPECT_EQ(registry.takePending(kAlice, "dev", "conn-1"), client);
  // Taken once only; the timeout then finds nothing to drop.
  EXPECT_FALSE(registry.takePending(kAlice, "dev", "conn-1"));
  EXPECT_FALSE(registry.dropPending("conn-1", client.get()));
  EXPECT_EQ(registry.counts().pending, 0u);
}

TEST(Registry, DroppedWaitCannotBeTaken) {
  TestRegistry registry(limits());
  auto agent = link(1), client = link(2), stranger = link(3);
  ASSERT_TRUE(registry.registerAgent(kAlice, "dev", agent));
  ASSERT_TRUE(std::holds_alternative<TestRegistry::Device>(
      registry.openPending(20000, kAlice, "c", client)));
  // Dropping needs both the connId and the same client link, so another link naming "c" cannot end
  // the wait.
  EXPECT_FALSE(registry.dropPending("c", stranger.get()));
  EXPECT_TRUE(registry.dropPending("c", client.get()));
  EXPECT_FALSE(registry.hasPending(kAlice, "dev", "c"));
  EXPECT_FALSE(registry.takePending(kAlice, "dev", "c"));
}

TEST(Registry, PendingRefusals) {
  TestRegistry registry(limits());
  auto agent = link(1);
  std::vector<std::shared_ptr<FakeLink>> clients{link(2), link(3), link(4), link(5)};
  const auto refusal = [](const auto& result) {
    return std::get_if<TestRegistry::Refusal>(&result);
  };
  // No device at the port yet.
  auto r = registry.openPending(20000, kAlice, "c0", clients[0]);
  ASSERT_TRUE(refusal(r));
  EXPECT_EQ(*refusal(r), TestRegistry::Refusal::NoDevice);

  ASSERT_TRUE(registry.registerAgent(kAlice, "dev", agent));
  // The port is held under alice's token, so bob gets the same NoDevice refusal as for an empty
  // port.
  r = registry.openPending(20000, kBob, "c0", clients[0]);
  ASSERT_TRUE(refusal(r));
  EXPECT_EQ(*refusal(r), TestRegistry::Refusal::NoDevice);

  EXPECT_FALSE(refusal(registry.openPending(20000, kAlice, "c0", clients[0])));
  // "c0" is already waiting, so a second client using that connId is refused as a duplicate.
  r = registry.openPending(20000, kAlice, "c0", clients[1]);
  ASSERT_TRUE(refusal(r));
  EXPECT_EQ(*refusal(r), TestRegistry::Refusal::DuplicateConnId);
  EXPECT_FALSE(refusal(registry.openPending(20000, kAlice, "c1", clients[1])));
  // Two waits now, equal to maxPendingPerDevice, so a third one is refused.
  EXPECT_EQ(registry.deviceAt(20000, kAlice)->pending, 2u);
  r = registry.openPending(20000, kAlice, "c2", clients[2]);
  ASSERT_TRUE(refusal(r));
  EXPECT_EQ(*refusal(r), TestRegistry::Refusal::TooManyPending);
  // A finished wait frees a place.
  ASSERT_TRUE(registry.takePending(kAlice, "dev", "c0"));
  EXPECT_FALSE(refusal(registry.openPending(20000, kAlice, "c2", clients[2])));

  // An offline device takes no new waits.
  registry.agentGone(kAlice, "dev", agent.get());
  r = registry.openPending(20000, kAlice, "c3", clients[3]);
  ASSERT_TRUE(refusal(r));
  EXPECT_EQ(*refusal(r), TestRegistry::Refusal::NoDevice);
}

TEST(Registry, LinksPerTokenAreCounted) {
  TestRegistry registry(limits());
  // maxLinksPerToken is 3, so alice's fourth link is refused while bob's count is separate.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(registry.acquireLink(kAlice));
  EXPECT_FALSE(registry.acquireLink(kAlice));
  EXPECT_TRUE(registry.acquireLink(kBob));
  EXPECT_EQ(registry.linksOf(kAlice), 3u);
  registry.releaseLink(kAlice);
  EXPECT_TRUE(registry.acquireLink(kAlice));
  for (int i = 0; i < 3; ++i) registry.releaseLink(kAlice);
  EXPECT_EQ(registry.linksOf(kAlice), 0u);
  // Releasing at zero leaves the count at zero rather than wrapping around.
  registry.releaseLink(kAlice);  // one too many changes nothing
  EXPECT_EQ(registry.linksOf(kAlice), 0u);
  EXPECT_TRUE(registry.acquireLink(kAlice));
}

TEST(Registry, ExactlyOneOfTakeAndDropWinsUnderRaces) {
  TestRegistry registry(limits());
  auto agent = link(1);
  ASSERT_TRUE(registry.registerAgent(kAlice, "dev", agent));
  // In each of 200 rounds a fresh wait is both taken and dropped on two threads, and exactly one
  // of the two must succeed. Both flags are read only after both joins.
  for (int round = 0; round < 200; ++round) {
    auto client = link(100 + round);
    const std::string conn = "c" + std::to_string(round);
    ASSERT_TRUE(std::holds_alternative<TestRegistry::Device>(
        registry.openPending(20000, kAlice, conn, client)));
    bool taken = false, dropped = false;
    std::thread taker([&] { taken = registry.takePending(kAlice, "dev", conn) != nullptr; });
    std::thread dropper([&] { dropped = registry.dropPending(conn, client.get()); });
    taker.join();
    dropper.join();
    EXPECT_NE(taken, dropped) << "round " << round;
  }
  // Whichever side won, each wait is gone by the end.
  EXPECT_EQ(registry.counts().pending, 0u);
}

}  // namespace
}  // namespace korvane::relay
