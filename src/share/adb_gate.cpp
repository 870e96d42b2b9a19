/*
 * Decides which ADB host requests from a remote client reach the ADB server, and rewrites answers
 * that list devices. fromClient collects one length-prefixed request in pending_ and hands it to
 * judge and judgeHost. These end either in forward, which may rewrite the request to name serial_,
 * or in refuse, which closes the gate. fromServer then follows the server's OKAY or FAIL to
 * switches and service requests, and sends listing answers through filterAnswer, which keeps only
 * serial_'s lines. The two sides take turns through stage_: fromClient acts only while
 * clientTurn() holds, and forward moves stage_ to the answer the server owes.
 */
#include "share/adb_gate.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace korvane {

namespace {

constexpr std::size_t kHeader = 4;
constexpr std::size_t kTransportIdLength = 8;  // "tport" answers OKAY, then the id (8 bytes)

// Accepts exactly four hex digits of either case, so the result never exceeds 0xffff: "001A" gives
// 26, while "1a" or "0x1a" give nullopt.
std::optional<std::size_t> parseHex4(std::string_view text) {
  if (text.size() != kHeader) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<std::size_t>(digit);
  }
  return value;
}

// Writes the low 16 bits, last digit first, so 26 gives "001a" and anything above 0xffff would
// lose digits. forward refuses longer requests, and a filtered listing is never longer than the
// four-digit payload it came from.
std::string hex4(std::size_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(kHeader, '0');
  for (int i = 3; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = digits[value & 0xf];
    value >>= 4;
  }
  return text;
}

bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The serial at the start of "SERIAL:command", read the way the ADB server reads it: an
// optional "tcp:" or "udp:", a host (IPv6 in brackets), and a port when digits and a colon follow.
std::string_view leadingSerial(std::string_view text) {
  std::size_t pos = 0;
  if (text.starts_with("tcp:") || text.starts_with("udp:")) pos = 4;
  if (pos < text.size() && text[pos] == '[') {
    const std::size_t close = text.find(']', pos);
    if (close != std::string_view::npos) pos = close + 1;
  }
  std::size_t colon = text.find(':', pos);
  if (colon == std::string_view::npos) return text;
  std::size_t end = colon + 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (end > colon + 1 && end < text.size() && text[end] == ':') colon = end;
  return text.substr(0, colon);
}

// "wait-for-TRANSPORT-STATE" with a transport and state the ADB server knows; the state, or
// empty.
std::string_view waitState(std::string_view command) {
  // A transport is required: "wait-for-usb-device" gives "device", while "wait-for-device" or
  // "wait-for-any-online" give empty.
  if (!consume(command, "wait-for-")) return {};
  if (!consume(command, "any-") && !consume(command, "usb-") && !consume(command, "local-")) return {};
  static constexpr std::array<std::string_view, 6> states = {
      "device", "recovery", "rescue", "sideload", "bootloader", "disconnect"};
  for (const auto state : states)
    if (command == state) return state;
  return {};
}

// Host commands about one device that only read its state or wait for it.
bool deviceQuery(std::string_view command) {
  return command == "features" || command == "get-state" || command == "get-serialno" ||
         command == "get-devpath";
}

}  // namespace

AdbGate::AdbGate(std::string serial) : serial_(std::move(serial)) {}

bool AdbGate::serverSettled() const {
  // In these stages, with no listing under way, fromServer returns Pass for every byte.
  return (stage_ == Stage::Open || stage_ == Stage::Answering) && listing_ == Listing::None;
}

std::string AdbGate::printable(std::string_view request) {
  constexpr std::size_t limit = 120;
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const char c : request) {
    // The limit is checked before each byte, so an escape can carry the text up to 123 characters
    // before "..." is added.
    if (text.size() >= limit) {
      text += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      text += c;
    } else {
      text += "\\x";
      text += digits[byte >> 4];
      text += digits[byte & 0xf];
    }
  }
  return text;
}

std::string AdbGate::filterListing(std::string_view listing, std::string_view serial) {
  std::string kept;
  if (serial.empty()) return kept;  // a device without a serial cannot be told from others
  while (!listing.empty()) {
    const std::size_t end = listing.find('\n');
    const std::size_t length = end == std::string_view::npos ? listing.size() : end + 1;
    const std::string_view line = listing.substr(0, length);
    listing.remove_prefix(length);
    // The serial must be followed by a tab or a space. For "abc", the line "abc\tdevice\n" is kept
    // with its newline and "abcd\tdevice\n" is not.
    if (line.size() > serial.size() && line.starts_with(serial) &&
        (line[serial.size()] == '\t' || line[serial.size()] == ' '))
      kept += line;
  }
  return kept;
}

AdbGate::ClientStep AdbGate::fromClient(std::string_view bytes) {
  ClientStep step;
  // Outside the client's turn nothing is consumed, and the caller keeps the bytes.
  if (!clientTurn()) return step;
  std::size_t used = 0;
  while (pending_.size() < kHeader && used < bytes.size()) pending_.push_back(bytes[used++]);
  if (pending_.size() < kHeader) {
    step.consumed = used;
    return step;
  }
  if (wanted_ == 0) {
    const auto length = parseHex4(pending_);
    if (!length || *length == 0) {
      step = refuse(pending_, length ? "empty request" : "malformed request length '" +
                                                             printable(pending_) + "'");
      step.consumed = used;
      return step;
    }
    wanted_ = *length;
  }
  // Takes no more than this request, so the start of a following request stays unconsumed: header
  // "0005" and 13 bytes in one call give consumed 9, leaving 4 for the next call.
  const std::size_t take = std::min(kHeader + wanted_ - pending_.size(), bytes.size() - used);
  pending_.append(bytes.data() + used, take);
  used += take;
  if (pending_.size() < kHeader + wanted_) {
    step.consumed = used;
    return step;
  }
  const std::string request = pending_.substr(kHeader);
  pending_.clear();
  wanted_ = 0;
  step = judge(request);
  step.consumed = used;
  return step;
}

AdbGate::ClientStep AdbGate::judge(const std::string& request) {
  if (request.starts_with("host")) return judgeHost(request);
  // Before a device is chosen, only host requests are judged, and anything else is refused.
  if (stage_ != Stage::Service) return refuse(request, "");
  // A device service on the tunnel's own device. "reverse:" would let the device reach this
  // computer's local ports.
  if (request.starts_with("reverse:")) return refuse(request, "");
  return forward(request, Stage::ServiceAnswer);
}

AdbGate::ClientStep AdbGate::judgeHost(const std::string& request) {
  const auto notFound = [&](std::string_view serial) {
    return refuse(request, "device '" + printable(serial) + "' not found");
  };
  const auto noTransportIds = [&] {
    return refuse(request, "transport ids are not available through a shared device; "
                           "choose the device by its serial");
  };
  // A device without a serial cannot be named safely (the ADB server may read an empty serial as
  // "any device"): such a tunnel serves only the requests that name no device.
  const bool addressable = !serial_.empty();

  std::string_view command = request;
  const bool plain = consume(command, "host:");
  if (!plain && !consume(command, "host-usb:") && !consume(command, "host-local:")) {
    if (consume(command, "host-serial:")) {
      // The serial must match whole and be followed by ':'. With serial_ "abc",
      // "host-serial:abc:features" continues as "features", while "host-serial:abcd:features" is
      // refused naming "abcd".
      if (!addressable || !command.starts_with(serial_ + ":")) {
        return notFound(leadingSerial(command));
      }
      command.remove_prefix(serial_.size() + 1);
    } else if (consume(command, "host-transport-id:")) {
      return noTransportIds();
    } else {
      return refuse(request, "");
    }
  }

  // Only "host:" requests reach this block; "host-usb:", "host-local:" and a matching
  // "host-serial:" go straight to the device queries below.
  if (plain) {
    if (command == "version" || command == "host-features") {
      return forward(request, Stage::Answering);
    }
    if (command == "devices" || command == "devices-l" || command == "track-devices" ||
        command == "track-devices-l") {
      // Set before forward so that the server's answer goes through filterAnswer, starting from
      // its status.
      listing_ = command.starts_with("track") ? Listing::Tracking : Listing::Once;
      reading_ = Reading::Status;
      return forward(request, Stage::Answering);
    }
    if (command.starts_with("transport-id:") || command.starts_with("tport:transport-id:")) {
      return noTransportIds();
    }
    const bool tport = consume(command, "tport:");
    // Kept for fromServer: after OKAY to a "tport" switch, the server sends the transport id
    // before the client may speak again.
    switchIdLength_ = tport ? kTransportIdLength : 0;
    if (consume(command, tport ? "serial:" : "transport:")) {
      if (!addressable || command != serial_) return notFound(command);
      return forward(request, Stage::SwitchAnswer);
    }
    if (tport ? (command == "any" || command == "usb" || command == "local")
              : (command == "transport-any" || command == "transport-usb" ||
                 command == "transport-local")) {
      if (!addressable) return refuse(request, "");
      // The "any device" choice is pinned to serial_: "host:transport-usb" becomes
      // "host:transport:abc" and "host:tport:any" becomes "host:tport:serial:abc".
      return forward((tport ? "host:tport:serial:" : "host:transport:") + serial_,
                     Stage::SwitchAnswer);
    }
    // Other "tport:" forms are refused, while other plain commands fall through to the device
    // queries.
    if (tport) return refuse(request, "");
  }

  if (!addressable) return refuse(request, "");
  // Questions about one device: whichever device they pick, they go to the tunnel's own.
  if (deviceQuery(command)) {
    // With serial_ "abc", "host:get-state" becomes "host-serial:abc:get-state".
    return forward("host-serial:" + serial_ + ":" + std::string(command), Stage::Answering);
  }
  if (const auto state = waitState(command); !state.empty()) {
    // The transport in the client's wait is dropped because the serial already picks the device:
    // "wait-for-usb-device" becomes "host-serial:abc:wait-for-any-device".
    return forward("host-serial:" + serial_ + ":wait-for-any-" + std::string(state),
                   Stage::Answering);
  }
  return refuse(request, "");
}

AdbGate::ClientStep AdbGate::forward(std::string_view request, Stage next) {
  // The length is checked after any rewrite, which may make the request longer than the client's.
  // status_ and answerExtra_ are reset below so that fromServer reads a fresh answer.
  if (request.size() > kMaxRequest) return refuse(request, "request too long");
  ClientStep step;
  step.action = ClientStep::Action::Forward;
  step.toServer = hex4(request.size());
  step.toServer += request;
  stage_ = next;
  status_.clear();
  answerExtra_ = 0;
  return step;
}

AdbGate::ClientStep AdbGate::refuse(std::string_view request, std::string message) {
  ClientStep step;
  step.action = ClientStep::Action::Refuse;
  step.refused = printable(request);
  if (message.empty()) message = "'" + step.refused + "' is not allowed through a shared device";
  // Follows the shape of the server's own refusals: "FAIL", four length digits, then the message.
  // Stage Closed ends the client's turn and makes fromServer drop later server bytes.
  step.toClient = "FAIL" + hex4(message.size()) + message;
  stage_ = Stage::Closed;
  listing_ = Listing::None;
  return step;
}

AdbGate::ServerStep AdbGate::fromServer(std::string_view bytes) {
  ServerStep step;
  if (stage_ == Stage::SwitchAnswer || stage_ == Stage::ServiceAnswer) {
    // The answers to these pass unchanged; the gate only follows them.
    std::size_t i = 0;
    while (i < bytes.size() &&
           (stage_ == Stage::SwitchAnswer || stage_ == Stage::ServiceAnswer)) {
      // The four status bytes may arrive over several calls and are collected in status_.
      if (status_.size() < kHeader) {
        status_.push_back(bytes[i++]);
        if (status_.size() < kHeader) continue;
        if (status_ == "OKAY") {
          // OKAY to a service opens the pipe, and OKAY to a plain switch returns the turn with
          // serial_ chosen. After a "tport" switch, the id bytes still have to be counted first.
          if (stage_ == Stage::ServiceAnswer) stage_ = Stage::Open;
          else if (switchIdLength_ == 0) stage_ = Stage::Service;
          else answerExtra_ = switchIdLength_;
        } else if (status_ == "FAIL") {
          stage_ = Stage::Answering;  // the message follows, then the server closes
        } else {
          stage_ = Stage::Closed;
          step.action = ServerStep::Action::Close;
          return step;
        }
        continue;
      }
      // The step stays Pass, so the id bytes and all other bytes of this call go to the client;
      // the loop only counts them.
      const std::size_t take = std::min(answerExtra_, bytes.size() - i);
      i += take;
      answerExtra_ -= take;
      if (answerExtra_ == 0) stage_ = Stage::Service;
    }
    return step;
  }
  if (stage_ == Stage::Closed) {
    step.action = ServerStep::Action::Replace;  // nothing more reaches the client
    return step;
  }
  // In the remaining stages, with no listing under way, the bytes pass untouched.
  if (listing_ != Listing::None) return filterAnswer(bytes);
  return step;
}

AdbGate::ServerStep AdbGate::filterAnswer(std::string_view bytes) {
  ServerStep step;
  step.action = ServerStep::Action::Replace;
  std::size_t i = 0;
  while (i < bytes.size()) {
    switch (reading_) {
      case Reading::Status:
      case Reading::Length: {
        // Status and length are both four bytes long and are gathered in chunk_ across calls.
        const std::size_t take = std::min(kHeader - chunk_.size(), bytes.size() - i);
        chunk_.append(bytes.data() + i, take);
        i += take;
        if (chunk_.size() < kHeader) break;
        if (reading_ == Reading::Status) {
          if (chunk_ == "OKAY") {
            step.replacement += chunk_;
            reading_ = Reading::Length;
          } else if (chunk_ == "FAIL") {
            // The server's own refusal passes as it is.
            step.replacement += chunk_;
            // The refusal's message in this call is copied. With listing_ cleared, later bytes
            // pass through fromServer unchanged.
            step.replacement.append(bytes.data() + i, bytes.size() - i);
            i = bytes.size();
            reading_ = Reading::Rest;
            listing_ = Listing::None;
          } else {
            stage_ = Stage::Closed;
            listing_ = Listing::None;
            return {ServerStep::Action::Close, {}};
          }
          chunk_.clear();
          break;
        }
        const auto length = parseHex4(chunk_);
        if (!length) {
          stage_ = Stage::Closed;
          listing_ = Listing::None;
          return {ServerStep::Action::Close, {}};
        }
        chunk_.clear();
        // A zero length gives an empty payload, which the Payload case handles at once without
        // waiting for more bytes.
        chunkWanted_ = *length;
        reading_ = Reading::Payload;
        [[fallthrough]];
      }
      case Reading::Payload: {
        const std::size_t take = std::min(chunkWanted_ - chunk_.size(), bytes.size() - i);
        chunk_.append(bytes.data() + i, take);
        i += take;
        if (chunk_.size() < chunkWanted_) break;
        std::string kept = filterListing(chunk_, serial_);
        chunk_.clear();
        if (listing_ == Listing::Once) {
          reading_ = Reading::Done;
        } else {
          reading_ = Reading::Length;
          // An update that only concerns other devices tells the client nothing.
          if (sentUpdate_ && kept == lastUpdate_) break;
        }
        // A payload whose only matching line is "abc\tdevice\n" (11 bytes) is sent as
        // "000babc\tdevice\n".
        step.replacement += hex4(kept.size());
        step.replacement += kept;
        lastUpdate_ = std::move(kept);
        sentUpdate_ = true;
        break;
      }
      case Reading::Rest:
        step.replacement.append(bytes.data() + i, bytes.size() - i);
        i = bytes.size();
        break;
      case Reading::Done:
        i = bytes.size();  // a listing is answered once; anything after it is dropped
        break;
    }
  }
  return step;
}

}  // namespace korvane
