// The request gate on its own: requests in, decisions out, answers filtered. No sockets.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "share/adb_gate.hpp"

namespace korvane {
namespace {

using namespace std::string_literals;

using Action = AdbGate::ClientStep::Action;
using Stage = AdbGate::Stage;
using ServerAction = AdbGate::ServerStep::Action;

const std::string kOwn = "127.0.0.1:5555";

// Four lower-case hex digits, as ADB length headers use: 9 gives "0009" and 26 gives "001a".
std::string hex4(std::size_t n) {
  char text[8];
  std::snprintf(text, sizeof text, "%04zx", n);
  return text;
}
// Frames text as an ADB request with its length first, so "host:kill" becomes "0009host:kill".
std::string request(const std::string& text) { return hex4(text.size()) + text; }
// The FAIL answer a client expects: the status, the message length in four hex digits, then the
// message.
std::string fail(const std::string& message) { return "FAIL" + hex4(message.size()) + message; }
std::string notAllowed(const std::string& text) {
  return fail("'" + text + "' is not allowed through a shared device");
}
const std::string kNoTransportIds = fail(
    "transport ids are not available through a shared device; choose the device by its serial");

// A gate whose client has switched to the own device (the server answered OKAY).
AdbGate switched() {
  // A host:transport switch is answered by a bare OKAY, so four bytes end the switch and move the
  // gate to Service. tport answers also carry an 8-byte transport id, as later tests show.
  AdbGate gate(kOwn);
  EXPECT_EQ(gate.fromClient(request("host:transport:" + kOwn)).action, Action::Forward);
  EXPECT_EQ(gate.fromServer(std::string("OKAY")).action, ServerAction::Pass);
  EXPECT_EQ(gate.stage(), Stage::Service);
  return gate;
}

// One row of the host-request table: what a gate should do with a request and where that leaves
// it. Only the field matching the action is expected to be filled; the other must come out empty.
struct Case {
  std::string request;
  Action action;
  std::string toServer;  // Forward: the request text that goes on (without its length)
  std::string toClient;  // Refuse: the whole FAIL answer
  Stage next;
  bool filtering = false;
};

// Forwarded unchanged. filtering marks the listing requests whose answers the gate rewrites.
Case pass(std::string text, Stage next, bool filtering = false) {
  Case c{text, Action::Forward, text, "", next, filtering};
  return c;
}
Case rewrite(std::string text, std::string to, Stage next) {
  return {std::move(text), Action::Forward, std::move(to), "", next};
}
// A refusal defaults to the generic not-allowed text built from the request's printable form, and
// always leaves the gate Closed.
Case refuse(std::string text, std::string answer = "") {
  if (answer.empty()) answer = notAllowed(AdbGate::printable(text));
  return {std::move(text), Action::Refuse, "", std::move(answer), Stage::Closed};
}

// Host requests that are the same before and after a transport switch.
std::vector<Case> hostCases() {
  // The table reads in groups. Listing requests pass with filtering on, while the proto listings
  // are refused. Questions about an unspecified device become host-serial requests for the own
  // serial, and "any" kinds of transport switch are rewritten to the own serial. Any other serial,
  // even one starting like the own one or ending in a newline shown as \x0a, gets the ADB server's
  // not-found wording. Transport ids have their own refusal. Everything else is refused as not
  // allowed: case changes, an embedded NUL, a missing service, or a bare prefix like "hostage".
  return {
      pass("host:version", Stage::Answering),
      pass("host:host-features", Stage::Answering),
      pass("host:devices", Stage::Answering, true),
      pass("host:devices-l", Stage::Answering, true),
      pass("host:track-devices", Stage::Answering, true),
      pass("host:track-devices-l", Stage::Answering, true),
      refuse("host:track-devices-proto-binary"),
      refuse("host:track-devices-proto-text"),
      // Questions about "the" device go to the own one, whichever device they pick.
      rewrite("host:features", "host-serial:" + kOwn + ":features", Stage::Answering),
      rewrite("host-usb:features", "host-serial:" + kOwn + ":features", Stage::Answering),
      rewrite("host-local:get-state", "host-serial:" + kOwn + ":get-state", Stage::Answering),
      rewrite("host:get-serialno", "host-serial:" + kOwn + ":get-serialno", Stage::Answering),
      pass("host-serial:" + kOwn + ":features", Stage::Answering),
      pass("host-serial:" + kOwn + ":get-devpath", Stage::Answering),
      pass("host-serial:" + kOwn + ":wait-for-any-device", Stage::Answering),
      rewrite("host:wait-for-usb-device", "host-serial:" + kOwn + ":wait-for-any-device",
              Stage::Answering),
      rewrite("host-local:wait-for-local-disconnect",
              "host-serial:" + kOwn + ":wait-for-any-disconnect", Stage::Answering),
      refuse("host:wait-for-any-everything"),
      refuse("host:wait-for-device"),
      // Transport switches: the own device, or "any" made the own one.
      pass("host:transport:" + kOwn, Stage::SwitchAnswer),
      pass("host:tport:serial:" + kOwn, Stage::SwitchAnswer),
      rewrite("host:transport-any", "host:transport:" + kOwn, Stage::SwitchAnswer),
      rewrite("host:transport-usb", "host:transport:" + kOwn, Stage::SwitchAnswer),
      rewrite("host:transport-local", "host:transport:" + kOwn, Stage::SwitchAnswer),
      rewrite("host:tport:any", "host:tport:serial:" + kOwn, Stage::SwitchAnswer),
      rewrite("host:tport:usb", "host:tport:serial:" + kOwn, Stage::SwitchAnswer),
      rewrite("host:tport:local", "host:tport:serial:" + kOwn, Stage::SwitchAnswer),
      // Other devices do not exist here, in the ADB server's own words.
      refuse("host:transport:127.0.0.1:6666", fail("device '127.0.0.1:6666' not found")),
      refuse("host:tport:serial:emulator-5554", fail("device 'emulator-5554' not found")),
      refuse("host:transport:model:Pixel_7", fail("device 'model:Pixel_7' not found")),
      refuse("host:transport:" + kOwn + "\n", fail("device '" + kOwn + "\\x0a' not found")),
      refuse("host:transport:", fail("device '' not found")),
      refuse("host-serial:127.0.0.1:6666:features", fail("device '127.0.0.1:6666' not found")),
      refuse("host-serial:127.0.0.1:55551:features", fail("device '127.0.0.1:55551' not found")),
      refuse("host-serial:emulator-5554:shell:id", fail("device 'emulator-5554' not found")),
      refuse("host-serial:[::1]:5555:features", fail("device '[::1]:5555' not found")),
      refuse("host-serial:tcp:10.0.0.2:5555:get-state", fail("device 'tcp:10.0.0.2:5555' not found")),
      refuse("host-serial:nocolon", fail("device 'nocolon' not found")),
      refuse("host:transport-id:1", kNoTransportIds),
      refuse("host:tport:transport-id:1", kNoTransportIds),
      refuse("host-transport-id:1:features", kNoTransportIds),
      // Everything that reaches beyond the own device, or that the gate does not know.
      refuse("host:kill"),
      refuse("host:connect:10.0.0.2:5555"),
      refuse("host:disconnect:127.0.0.1:6666"),
      refuse("host:disconnect:"),
      refuse("host:pair:123456:10.0.0.2:37000"),
      refuse("host:reconnect"),
      refuse("host:reconnect-offline"),
      refuse("host-serial:" + kOwn + ":reconnect"),
      refuse("host:forward:tcp:6100;tcp:80"),
      refuse("host:forward:norebind:tcp:6100;tcp:80"),
      refuse("host-serial:" + kOwn + ":forward:tcp:6100;tcp:80"),
      refuse("host:killforward:tcp:6100"),
      refuse("host:killforward-all"),
      refuse("host:list-forward"),
      refuse("host-serial:" + kOwn + ":list-forward"),
      refuse("host:mdns:services"),
      refuse("host:emulator:5554"),
      refuse("host:server-status"),
      refuse("host:attach"),
      refuse("host-usb:version"),
      refuse("host-serial:" + kOwn + ":version"),
      refuse("host:version\0x"s),
      refuse("host:VERSION"),
      refuse("host"),
      refuse("hostage"),
      refuse("host-serial:" + kOwn + ":"),
  };
}

// consumed counts the four header digits plus the text. refused carries the printable request only
// on a refusal. stage and filtering show where the conversation goes next.
TEST(AdbGateRequests, HostRequestsFirstOnAConnection) {
  for (const Case& c : hostCases()) {
    SCOPED_TRACE(AdbGate::printable(c.request));
    AdbGate gate(kOwn);
    const auto step = gate.fromClient(request(c.request));
    EXPECT_EQ(step.action, c.action);
    EXPECT_EQ(step.consumed, c.request.size() + 4);
    EXPECT_EQ(step.toServer, c.action == Action::Forward ? request(c.toServer) : "");
    EXPECT_EQ(step.toClient, c.toClient);
    EXPECT_EQ(step.refused, c.action == Action::Refuse ? AdbGate::printable(c.request) : "");
    EXPECT_EQ(gate.stage(), c.next);
    EXPECT_EQ(gate.filtering(), c.filtering);
  }
}

// Only the decision, the rewritten text and the next stage are compared here. A switched gate must
// judge host requests exactly as a fresh one does.
TEST(AdbGateRequests, HostRequestsAfterATransportSwitch) {
  // "adb -s S forward" sends host:forward on the connection it has switched to S.
  for (const Case& c : hostCases()) {
    SCOPED_TRACE(AdbGate::printable(c.request));
    AdbGate gate = switched();
    const auto step = gate.fromClient(request(c.request));
    EXPECT_EQ(step.action, c.action);
    EXPECT_EQ(step.toServer, c.action == Action::Forward ? request(c.toServer) : "");
    EXPECT_EQ(step.toClient, c.toClient);
    EXPECT_EQ(gate.stage(), c.next);
  }
}

TEST(AdbGateRequests, DeviceServicesOnlyAfterATransportSwitch) {
  // A fresh gate refuses device services. After a switch they pass unchanged and the gate waits in
  // ServiceAnswer. The abb_exec case holds an embedded NUL, which printable shows as \x00 in the
  // refusal.
  const std::vector<std::string> services = {"shell:echo hi", "shell,v2,raw:id", "sync:",
                                             "exec:cat /x", "tcp:8080", "jdwp:1234", "root:",
                                             "reboot:", "abb_exec:package\0list"s, "framebuffer:"};
  for (const auto& service : services) {
    SCOPED_TRACE(AdbGate::printable(service));
    AdbGate before(kOwn);
    const auto refused = before.fromClient(request(service));
    EXPECT_EQ(refused.action, Action::Refuse);
    EXPECT_EQ(refused.toClient, notAllowed(AdbGate::printable(service)));

    AdbGate gate = switched();
    const auto step = gate.fromClient(request(service));
    EXPECT_EQ(step.action, Action::Forward);
    EXPECT_EQ(step.toServer, request(service));
    EXPECT_EQ(gate.stage(), Stage::ServiceAnswer);
  }
  // The device may not reach this computer's ports.
  for (const std::string service :
       {"reverse:forward:tcp:80;tcp:80", "reverse:list-forward", "reverse:killforward-all"}) {
    // reverse requests are refused even after a switch. Here refused equals the raw text, since it
    // has nothing to escape.
    AdbGate gate = switched();
    const auto step = gate.fromClient(request(service));
    EXPECT_EQ(step.action, Action::Refuse) << service;
    EXPECT_EQ(step.toClient, notAllowed(service));
    EXPECT_EQ(step.refused, service);
  }
}

TEST(AdbGateRequests, OneByteAtATimeDecidesTheSame) {
  for (const Case& c : hostCases()) {
    SCOPED_TRACE(AdbGate::printable(c.request));
    AdbGate gate(kOwn);
    const std::string bytes = request(c.request);
    // Every byte but the last is taken and answered NeedMore, so the gate buffers partial headers
    // and partial text itself. The last byte brings the same decision as the whole request, with
    // consumed 1.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
      const auto step = gate.fromClient(bytes.substr(i, 1));
      ASSERT_EQ(step.action, Action::NeedMore) << "at byte " << i;
      ASSERT_EQ(step.consumed, 1u);
    }
    const auto step = gate.fromClient(bytes.substr(bytes.size() - 1));
    EXPECT_EQ(step.action, c.action);
    EXPECT_EQ(step.consumed, 1u);
    EXPECT_EQ(step.toServer, c.action == Action::Forward ? request(c.toServer) : "");
    EXPECT_EQ(step.toClient, c.toClient);
    EXPECT_EQ(gate.stage(), c.next);
  }
}

TEST(AdbGateRequests, MalformedHeadersAreRefused) {
  struct Bad {
    std::string bytes, refused, answer;
  };
  // All four header characters must be hex digits. The gate takes only those four bytes, reports
  // them in printable form with \xff escaped, and closes. A zero length is its own error; with
  // "00000009host:kill" the first four zeros already decide it.
  const std::vector<Bad> cases = {
      {"zzzzhost:kill", "zzzz", fail("malformed request length 'zzzz'")},
      {"0x09host:kill", "0x09", fail("malformed request length '0x09'")},
      {" 009host:kill", " 009", fail("malformed request length ' 009'")},
      {"-009host:kill", "-009", fail("malformed request length '-009'")},
      {"00\xff" "9", "00\\xff9", fail("malformed request length '00\\xff9'")},
      {"0000", "0000", fail("empty request")},
      {"00000009host:kill", "0000", fail("empty request")},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(AdbGate::printable(bad.bytes));
    AdbGate gate(kOwn);
    const auto step = gate.fromClient(bad.bytes);
    EXPECT_EQ(step.action, Action::Refuse);
    EXPECT_EQ(step.consumed, 4u);
    EXPECT_EQ(step.refused, bad.refused);
    EXPECT_EQ(step.toClient, bad.answer);
    EXPECT_EQ(gate.stage(), Stage::Closed);
    // A closed gate takes nothing more.
    const auto after = gate.fromClient(request("host:version"));
    EXPECT_EQ(after.action, Action::NeedMore);
    EXPECT_EQ(after.consumed, 0u);
  }
  // Upper-case length digits are read as the ADB server reads them.
  AdbGate gate(kOwn);
  // 0x1a is 26 and "host:transport:" is 15 bytes, so an 11-byte serial makes the declared length
  // exact. Reading "001A" as hex is what lets the request reach the not-found check.
  const std::string serial(0x1a - 15, 'x');
  const auto step = gate.fromClient("001A" + ("host:transport:" + serial));
  EXPECT_EQ(step.action, Action::Refuse);
  EXPECT_EQ(step.toClient, fail("device '" + serial + "' not found"));
}

TEST(AdbGateRequests, TheLongestRequestIsReadWholeThenJudged) {
  AdbGate gate(kOwn);
  // The text is exactly kMaxRequest bytes and "ffff" declares 65535, so the test holds only with
  // kMaxRequest equal to 0xffff. All but the last byte are taken with NeedMore. The last byte
  // completes the request, and the following request in the same buffer is left untouched.
  const std::string text = "host:" + std::string(AdbGate::kMaxRequest - 5, 'a');
  const std::string bytes = "ffff" + text;
  auto step = gate.fromClient(std::string_view(bytes).substr(0, bytes.size() - 1));
  EXPECT_EQ(step.action, Action::NeedMore);
  EXPECT_EQ(step.consumed, bytes.size() - 1);
  step = gate.fromClient(bytes.substr(bytes.size() - 1) + request("host:version"));
  EXPECT_EQ(step.action, Action::Refuse);
  EXPECT_EQ(step.consumed, 1u);  // nothing beyond the request is taken
  EXPECT_EQ(step.refused, AdbGate::printable(text));
  // The refusal quotes the printable form, which is cut to 120 characters, so the answer stays
  // short.
  EXPECT_LT(step.toClient.size(), 200u);
}

TEST(AdbGateRequests, ARewriteThatWouldNotFitIsRefused) {
  // With an own serial of kMaxRequest bytes, rewriting host:transport-any to
  // host:transport:<serial> would exceed the largest framable length. The gate refuses instead of
  // forwarding.
  AdbGate gate(std::string(AdbGate::kMaxRequest, 's'));
  const auto step = gate.fromClient(request("host:transport-any"));
  EXPECT_EQ(step.action, Action::Refuse);
  EXPECT_EQ(step.toClient, fail("request too long"));
}

TEST(AdbGateRequests, ThePrintableFormOfARequest) {
  EXPECT_EQ(AdbGate::printable("host:kill"), "host:kill");
  // Bytes outside printable ASCII become \x and two lower-case hex digits. This covers tab, DEL,
  // each byte of a multibyte character, and NUL. Longer output is cut to 120 characters followed
  // by "...".
  EXPECT_EQ(AdbGate::printable("a\tb\x7f\xc3\xa9\0"s), "a\\x09b\\x7f\\xc3\\xa9\\x00");
  EXPECT_EQ(AdbGate::printable(std::string(500, 'k')), std::string(120, 'k') + "...");
}

// A request arrives with more bytes behind it: the gate takes the request only, holds the rest
// until the server has answered, and opens once the service is answered.
TEST(AdbGateConversation, HeldBackUntilEachAnswer) {
  // The client sends a tport switch, a shell request and stdin data in one buffer. The gate
  // forwards only the switch and takes nothing more until the server's answer is complete. That
  // answer is 4 bytes of OKAY plus 8 of transport id, fed here as 2, 5 and 5 bytes, so Service is
  // reached only with the last piece.
  AdbGate gate(kOwn);
  const std::string stream =
      request("host:tport:serial:" + kOwn) + request("shell:echo hi") + "stdin bytes";
  std::string_view rest = stream;

  auto step = gate.fromClient(rest);
  ASSERT_EQ(step.action, Action::Forward);
  EXPECT_EQ(step.toServer, request("host:tport:serial:" + kOwn));
  rest.remove_prefix(step.consumed);
  EXPECT_EQ(gate.stage(), Stage::SwitchAnswer);
  EXPECT_FALSE(gate.clientTurn());
  EXPECT_EQ(gate.fromClient(rest).consumed, 0u);  // nothing is taken before the answer

  // OKAY and the 8-byte transport id, in pieces.
  EXPECT_EQ(gate.fromServer(std::string("OK")).action, ServerAction::Pass);
  EXPECT_EQ(gate.stage(), Stage::SwitchAnswer);
  EXPECT_EQ(gate.fromServer(std::string("AY\x01\0\0"s)).action, ServerAction::Pass);
  EXPECT_EQ(gate.stage(), Stage::SwitchAnswer);
  EXPECT_EQ(gate.fromServer(std::string("\0\0\0\0\0"s)).action, ServerAction::Pass);
  EXPECT_EQ(gate.stage(), Stage::Service);

  // The second request is taken on its own, which leaves the stdin bytes to pass once the service
  // is answered.
  step = gate.fromClient(rest);
  ASSERT_EQ(step.action, Action::Forward);
  EXPECT_EQ(step.toServer, request("shell:echo hi"));
  rest.remove_prefix(step.consumed);
  EXPECT_EQ(rest, "stdin bytes");
  EXPECT_EQ(gate.stage(), Stage::ServiceAnswer);
  EXPECT_FALSE(gate.serverSettled());

  // The service's first bytes may come with its OKAY.
  EXPECT_EQ(gate.fromServer(std::string("OKAYhi\n")).action, ServerAction::Pass);
  EXPECT_EQ(gate.stage(), Stage::Open);
  EXPECT_TRUE(gate.serverSettled());
  // Once the gate is Open, server bytes pass without being read as protocol, so even text shaped
  // like OKAY and FAIL goes through.
  EXPECT_EQ(gate.fromServer(std::string("OKAY0004FAIL")).action, ServerAction::Pass);
}

TEST(AdbGateConversation, SwitchAnswersAreFollowed) {
  struct Answer {
    std::string request;
    std::vector<std::string> pieces;
    Stage after;
    ServerAction action;
  };
  // tport:any is rewritten to tport:serial, so its answer needs the full 8-byte id, and 4 id bytes
  // leave the gate waiting. A FAIL leaves the gate in Answering rather than Closed. A status that
  // is neither OKAY nor FAIL closes it, however the bytes are split.
  const std::vector<Answer> cases = {
      {"host:transport:" + kOwn, {"OKAY"}, Stage::Service, ServerAction::Pass},
      {"host:transport:" + kOwn, {"O", "K", "A", "Y"}, Stage::Service, ServerAction::Pass},
      {"host:tport:serial:" + kOwn, {"OKAY\x07\0\0\0\0\0\0\0"s}, Stage::Service, ServerAction::Pass},
      {"host:tport:any", {"OKAY\x07\0\0\0"s}, Stage::SwitchAnswer, ServerAction::Pass},
      {"host:transport:" + kOwn, {"FAIL0010device offline"}, Stage::Answering, ServerAction::Pass},
      {"host:transport:" + kOwn, {"FA", "IL0010device offline"}, Stage::Answering, ServerAction::Pass},
      {"host:transport:" + kOwn, {"OKAX"}, Stage::Closed, ServerAction::Close},
      {"host:transport:" + kOwn, {"\0\0\0\0"s}, Stage::Closed, ServerAction::Close},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request + " / " + AdbGate::printable(c.pieces.front()));
    AdbGate gate(kOwn);
    ASSERT_EQ(gate.fromClient(request(c.request)).action, Action::Forward);
    ServerAction last = ServerAction::Pass;
    for (const auto& piece : c.pieces) last = gate.fromServer(piece).action;
    EXPECT_EQ(last, c.action);
    EXPECT_EQ(gate.stage(), c.after);
  }

  // A refused service: the server's FAIL passes, and the client has nothing more to say.
  AdbGate gate = switched();
  // After a service is refused, the gate is settled in Answering and accepts no further client
  // request: host:kill takes zero bytes instead of being judged.
  ASSERT_EQ(gate.fromClient(request("shell:x")).action, Action::Forward);
  EXPECT_EQ(gate.fromServer(std::string("FAIL0006closed")).action, ServerAction::Pass);
  EXPECT_EQ(gate.stage(), Stage::Answering);
  EXPECT_TRUE(gate.serverSettled());
  EXPECT_EQ(gate.fromClient(request("host:kill")).consumed, 0u);
}

TEST(AdbGateConversation, AfterARefusalNothingReachesTheClientFromTheServer) {
  // When the gate refused a request itself, the client already has its FAIL, so whatever the
  // server says is replaced with nothing.
  AdbGate gate(kOwn);
  ASSERT_EQ(gate.fromClient(request("host:kill")).action, Action::Refuse);
  const auto step = gate.fromServer(std::string("OKAY"));
  EXPECT_EQ(step.action, ServerAction::Replace);
  EXPECT_EQ(step.replacement, "");
}

// Listings as the ADB server writes them, with the own device, a device whose serial starts
// like the own one, and another.
const std::string kListing = kOwn + "\tdevice\n" + kOwn + "1\tdevice\n127.0.0.1:6666\toffline\n";
const std::string kOwnLine = kOwn + "\tdevice\n";
// Filtered, kOtherChanged is the same as kListing, since only the other devices differ. The -l
// listings separate serial and state with spaces instead of a tab.
const std::string kOtherChanged = "127.0.0.1:6666\tdevice\n" + kOwnLine;
const std::string kListingL =
    "127.0.0.1:6666         device product:fake model:Other device:fake transport_id:2\n" + kOwn +
    "         device product:fake model:Pixel_7 device:fake transport_id:1\n";
const std::string kOwnLineL =
    kOwn + "         device product:fake model:Pixel_7 device:fake transport_id:1\n";

// Feeds `answer` in pieces of `size` bytes and joins what the client gets.
std::string throughFilter(AdbGate& gate, const std::string& answer, std::size_t size,
                          bool* closed = nullptr) {
  // Pass sends the piece to the client as it was, and Replace sends the gate's replacement
  // instead. Close stops feeding and sets the flag.
  std::string out;
  for (std::size_t i = 0; i < answer.size(); i += size) {
    const auto step = gate.fromServer(std::string_view(answer).substr(i, size));
    if (step.action == ServerAction::Close) {
      if (closed) *closed = true;
      break;
    }
    out += step.action == ServerAction::Pass ? answer.substr(i, size) : step.replacement;
  }
  return out;
}

TEST(AdbGateListing, OnlyTheOwnDeviceIsListed) {
  struct Filter {
    std::string listing, kept;
  };
  // A line is kept only when its first field equals the own serial exactly and a state follows. A
  // last line without a newline is kept as it is. A line with no state is dropped, as are blank
  // lines and lines with text before the serial.
  const std::vector<Filter> cases = {
      {kListing, kOwnLine},
      {kListingL, kOwnLineL},
      {"", ""},
      {"127.0.0.1:6666\tdevice\n", ""},
      {kOwn + "\tdevice", kOwn + "\tdevice"},  // no final newline
      {kOwn + "\n", ""},                       // no state: not a device line
      {"x" + kOwn + "\tdevice\n", ""},
      {"\n\n" + kOwnLine + "\n", kOwnLine},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdbGate::filterListing(c.listing, kOwn), c.kept) << AdbGate::printable(c.listing);
  }
  // A device without a serial matches nothing.
  EXPECT_EQ(AdbGate::filterListing("\tdevice\n" + kListing, ""), "");
}

TEST(AdbGateRequests, ADeviceWithoutASerialCannotBeChosen) {
  // With an empty own serial, the empty serial is still not found. Requests that would be
  // rewritten to the own serial are refused as not allowed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"host:transport:", fail("device '' not found")},
      {"host:tport:serial:", fail("device '' not found")},
      {"host-serial::features", fail("device '' not found")},
      {"host:transport-any", notAllowed("host:transport-any")},
      {"host:tport:any", notAllowed("host:tport:any")},
      {"host:features", notAllowed("host:features")},
      {"host:wait-for-any-device", notAllowed("host:wait-for-any-device")},
  };
  for (const auto& [text, answer] : cases) {
    AdbGate gate("");
    const auto step = gate.fromClient(request(text));
    EXPECT_EQ(step.action, Action::Refuse) << text;
    EXPECT_EQ(step.toClient, answer) << text;
  }
  AdbGate gate("");
  EXPECT_EQ(gate.fromClient(request("host:version")).action, Action::Forward);
  AdbGate listing("");
  ASSERT_EQ(listing.fromClient(request("host:devices")).action, Action::Forward);
  // "0008" is the length of "\tdevice\n". That line's empty serial matches nothing, so the client
  // sees an empty listing with its length recomputed to 0000.
  EXPECT_EQ(throughFilter(listing, "OKAY0008\tdevice\n", 1), "OKAY0000");
}

TEST(AdbGateListing, AnswersAreFilteredHoweverTheyAreSplit) {
  struct Listing {
    std::string request, answer, expected;
  };
  // Each answer is fed whole and in 1-, 3- and 7-byte pieces, and the output must not depend on
  // the split. Length headers are recomputed for the filtered text. In the track-devices case the
  // five updates filter to own, own, own, empty, own. An update equal to the last one sent is
  // dropped, so the client gets own, empty, own.
  const std::vector<Listing> cases = {
      {"host:devices", "OKAY" + hex4(kListing.size()) + kListing,
       "OKAY" + hex4(kOwnLine.size()) + kOwnLine},
      {"host:devices-l", "OKAY" + hex4(kListingL.size()) + kListingL,
       "OKAY" + hex4(kOwnLineL.size()) + kOwnLineL},
      {"host:devices", "OKAY0000", "OKAY0000"},
      // Anything after a one-time listing is dropped.
      {"host:devices", "OKAY" + hex4(kListing.size()) + kListing + "more",
       "OKAY" + hex4(kOwnLine.size()) + kOwnLine},
      // The server's own refusal passes unchanged.
      {"host:devices", "FAIL0005oops!", "FAIL0005oops!"},
      // Tracking: every update filtered; an update that changes nothing for the own device is
      // not sent.
      {"host:track-devices",
       "OKAY" + hex4(kListing.size()) + kListing + hex4(kOtherChanged.size()) + kOtherChanged +
           hex4(kOwnLine.size()) + kOwnLine + "0000" + hex4(kListing.size()) + kListing,
       "OKAY" + hex4(kOwnLine.size()) + kOwnLine + "0000" + hex4(kOwnLine.size()) + kOwnLine},
      {"host:track-devices-l", "OKAY0000" + hex4(kListingL.size()) + kListingL + "0000",
       "OKAY0000" + hex4(kOwnLineL.size()) + kOwnLineL + "0000"},
  };
  for (const auto& c : cases) {
    for (const std::size_t size : {c.answer.size(), std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
      SCOPED_TRACE(c.request + " in pieces of " + std::to_string(size) + ": " +
                   AdbGate::printable(c.answer));
      AdbGate gate(kOwn);
      ASSERT_EQ(gate.fromClient(request(c.request)).action, Action::Forward);
      ASSERT_TRUE(gate.filtering());
      EXPECT_EQ(throughFilter(gate, c.answer, size), c.expected);
    }
  }
}

TEST(AdbGateListing, AListingUpdateOfTheLargestSizeIsFiltered) {
  const std::string other = "10.0.0.99:1234\tdevice\n";
  // Other-device lines are added while the total, with the own line, stays within kMaxRequest, so
  // the update is as large as a length header allows. It arrives in 4096-byte pieces and still
  // filters down to the own line.
  std::string big;
  while (big.size() + other.size() + kOwnLine.size() <= AdbGate::kMaxRequest) big += other;
  big += kOwnLine;
  ASSERT_LE(big.size(), 0xffffu);
  AdbGate gate(kOwn);
  ASSERT_EQ(gate.fromClient(request("host:track-devices")).action, Action::Forward);
  EXPECT_EQ(throughFilter(gate, "OKAY" + hex4(big.size()) + big, 4096),
            "OKAY" + hex4(kOwnLine.size()) + kOwnLine);
}

TEST(AdbGateListing, NonsenseFromTheServerEndsTheConnection) {
  // Each of these closes the connection: a non-hex length, an unknown status, "00-1", and bytes
  // after a complete update that are not a hex length. Fed one byte at a time, no byte of the
  // trailing " x y" reaches the client.
  for (const std::string answer : {"OKAYzzzz", "HUH?0000", "OKAY00-1", "OKAY0000 x y"}) {
    SCOPED_TRACE(answer);
    AdbGate gate(kOwn);
    ASSERT_EQ(gate.fromClient(request("host:track-devices")).action, Action::Forward);
    bool closed = false;
    const std::string out = throughFilter(gate, answer, 1, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(out.find('x'), std::string::npos);
    EXPECT_EQ(gate.stage(), Stage::Closed);
  }
}

TEST(AdbGateListing, PlainAnswersPassUntouched) {
  // host:version is not a listing, so nothing is filtered. The gate counts the server as settled
  // as soon as the request is forwarded, and the answer passes untouched.
  AdbGate gate(kOwn);
  ASSERT_EQ(gate.fromClient(request("host:version")).action, Action::Forward);
  EXPECT_FALSE(gate.filtering());
  EXPECT_TRUE(gate.serverSettled());
  EXPECT_EQ(gate.fromServer(std::string("OKAY00040029")).action, ServerAction::Pass);
}

}  // namespace
}  // namespace korvane
