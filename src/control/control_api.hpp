#pragma once
// The control API as pure request handling: no sockets here, so it is tested directly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/control_server.hpp"
#include "control/page_resources.hpp"
#include "core/app_state.hpp"

namespace korvane {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent, e.g. "/api/status?x=1"
  std::string body;    // read for POST only
  std::optional<std::string> host;
  std::optional<std::string> origin;
};

struct HttpReply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kSvgType = "image/svg+xml";

// What the handlers work on; lives on the control server's thread.
struct ControlContext {
  AppState& state;
  ControlSettings settings;
  std::uint16_t port = 0;  // the port the server is bound to (Host and Origin checks)
  std::string page;        // the control page, relay host filled in
};

// The control page with the relay host filled in.
std::string buildPage(const std::string& relayHost);

// The whole state as the page reads it: compact JSON, keys in ascending byte order.
std::string statusDocument(const AppState& state);

namespace ControlApi {
std::string startServer(std::string_view body, ControlContext& context);
std::string startClient(std::string_view body, ControlContext& context);
std::string stopServer(ControlContext& context);
std::string stopClient(ControlContext& context);
}  // namespace ControlApi

// Routes one request. Requests from other sites (a foreign Origin, or a Host that is not the
// control address) are refused with 403 and change nothing.
HttpReply handleRequest(const HttpRequest& request, ControlContext& context);

}  // namespace korvane
