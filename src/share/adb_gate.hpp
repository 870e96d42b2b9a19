#pragma once
// The request gate at the start of every device tunnel. The ADB server behind a tunnel serves
// every device attached to this computer and a set of host commands; the gate reads the remote
// client's host requests (four hexadecimal digits of length, then the request) and lets through
// only what concerns the tunnel's own device, rewriting "any device" choices to it. Once the
// device service is open the tunnel is a plain pipe and the gate is out of the way.
//
// Pure and incremental: bytes in, decisions out, no sockets. Not thread-safe; one tunnel, one
// gate. Buffering is bounded by one request (4 + 65535 bytes) and one listing update.
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

class AdbGate {
 public:
  enum class Stage {
    Request,        // the client's turn: a host request
    Service,        // the client's turn: the device is chosen; a device service or host request
    SwitchAnswer,   // a transport switch went to the server; its answer is due
    ServiceAnswer,  // a device service request went to the server; its answer is due
    Open,           // the device service answered OKAY: a plain pipe from here on
    Answering,      // a final host request went through, or the server refused; the server
                    // answers and the client has nothing more to say
    Closed,         // refused or broken: the connection ends
  };

  struct ClientStep {
    enum class Action {
      NeedMore,  // all bytes taken; the request is not complete yet
      Forward,   // write `toServer` (one whole request) to the ADB server
      Refuse,    // send `toClient` (a FAIL answer) back, then end the connection
    };
    Action action = Action::NeedMore;
    std::size_t consumed = 0;  // bytes of the input taken; the rest waits for the next call
    std::string toServer;
    std::string toClient;
    std::string refused;  // the refused request in printable form, for the log
  };

  struct ServerStep {
    enum class Action {
      Pass,     // send the bytes to the client as they are
      Replace,  // send `replacement` instead (possibly nothing yet)
      Close,    // the server's answer makes no sense: end the connection
    };
    Action action = Action::Pass;
    std::string replacement;
  };

  explicit AdbGate(std::string serial);

  Stage stage() const { return stage_; }
  bool clientTurn() const { return stage_ == Stage::Request || stage_ == Stage::Service; }
  // True while answers are rewritten (a device listing or tracking is under way).
  bool filtering() const { return listing_ != Listing::None; }
  // True once nothing the server sends needs looking at any more.
  bool serverSettled() const;

  // Takes bytes from the remote client, at most up to the end of one request. Only in the
  // client's turn; in any other stage it takes nothing.
  ClientStep fromClient(std::string_view bytes);

  // Looks at bytes from the ADB server: follows the answers to transport switches and service
  // requests, and filters device listings down to the gate's own device.
  ServerStep fromServer(std::string_view bytes);

  // The request in a form fit for a log line or an error text: printable ASCII as it is, other
  // bytes as \xNN, cut after 120 characters.
  static std::string printable(std::string_view request);
  // The lines of a "host:devices" or "host:devices-l" answer that name `serial`.
  static std::string filterListing(std::string_view listing, std::string_view serial);

  static constexpr std::size_t kMaxRequest = 0xffff;

 private:
  enum class Listing { None, Once, Tracking };
  enum class Reading { Status, Length, Payload, Rest, Done };

  ClientStep judge(const std::string& request);
  ClientStep judgeHost(const std::string& request);
  ClientStep forward(std::string_view request, Stage next);
  ClientStep refuse(std::string_view request, std::string message);
  ServerStep filterAnswer(std::string_view bytes);

  std::string serial_;
  Stage stage_ = Stage::Request;

  std::string pending_;  // the part of a request received so far (header included)
  std::size_t wanted_ = 0;

  // Answer to a switch or service request.
  std::string status_;
  std::size_t answerExtra_ = 0;  // bytes that follow "OKAY" (the transport id of "tport")
  std::size_t switchIdLength_ = 0;

  // Listing filter.
  Listing listing_ = Listing::None;
  Reading reading_ = Reading::Status;
  std::string chunk_;
  std::size_t chunkWanted_ = 0;
  std::string lastUpdate_;
  bool sentUpdate_ = false;
};

}  // namespace korvane
