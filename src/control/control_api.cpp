/*
 * Handles the control page's HTTP requests without touching sockets. handleRequest refuses a
 * foreign Host or Origin, then routes by path to the status document, the page, the logo, a device
 * refresh or a ControlApi start or stop handler. The start handlers check the JSON body and the
 * AppState flags, open what their mode needs and report each refusal through recordFailure, which
 * writes status and log and answers with the status document. buildPage fills the HTML-escaped
 * relay host into the page template.
 */
#include "control/control_api.hpp"

#include <nlohmann/json.hpp>

#include <set>

#include "adb/adb_runner.hpp"
#include "connect/connect_mode.hpp"
#include "core/os_error.hpp"
#include "share/share_mode.hpp"

namespace korvane {
namespace {

using nlohmann::json;

// Compact output (indent -1). Invalid UTF-8 inside strings is replaced instead of throwing. Keys
// come out in ascending order because nlohmann's default object is a sorted map.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string okReply() { return compact({{"ok", true}}); }

// A body must be exactly one JSON value with nothing but white space around it.
std::optional<json> parseBody(std::string_view body) {
  // Non-throwing parse: malformed input, trailing text or an empty body give a discarded value,
  // which becomes nullopt.
  json value = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Empty when the body is not an object, the key is absent or the member is not a string; callers
// treat empty as missing.
std::string stringMember(const json& body, const char* key) {
  if (!body.is_object()) return {};
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// A port is a JSON number written as a whole number without sign, fraction or exponent, from 1
// to 65535; anything else reads as 0 (refused). Larger values are refused rather than cut to 16
// bits, which would connect the user to some other device.
std::uint16_t portMember(const json& body) {
  if (!body.is_object()) return 0;
  const auto it = body.find("port");
  // nlohmann stores non-negative integer literals as unsigned, so -1, 1.0 and 1e3 fail this test;
  // 70000 passes here and is refused below.
  if (it == body.end() || !it->is_number_unsigned()) return 0;
  const auto value = it->get<std::uint64_t>();
  return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

enum class Mode { Server, Client };

// Writes "错误：" + message as the mode's status, the bare message to the log, and answers with
// the status document.
std::string recordFailure(Mode mode, const std::string& message, AppState& state) {
  if (mode == Mode::Server) state.setServerStatus("错误：" + message);
  else state.setClientStatus("错误：" + message);
  state.logs.append(message);
  return statusDocument(state);
}

}  // namespace

namespace ControlApi {

// The device list is refreshed before the selection is checked, so even a start refused for an
// empty or stale selection updates the page's device list.
std::string startServer(std::string_view body, ControlContext& context) {
  AppState& state = context.state;
  const auto parsed = parseBody(body);
  // An unparseable body is answered directly, with no change to status or log.
  if (!parsed)
    return compact({{"error", true}, {"ok", false}, {"serverStatusText", "错误：参数无效"}});

  // Non-string elements are skipped; duplicate serials collapse in the set.
  std::set<std::string> selected;
  if (parsed->is_object()) {
    const auto it = parsed->find("selected");
    if (it != parsed->end() && it->is_array())
      for (const auto& element : *it)
        if (element.is_string()) selected.insert(element.get<std::string>());
  }
  const std::string token = stringMember(*parsed, "token");

  if (state.serverRunning.load()) return recordFailure(Mode::Server, "共享模式已经运行", state);
  if (token.empty()) return recordFailure(Mode::Server, "请输入访问令牌", state);
  // Only a tool that cannot be started stops here; startServer gives nullopt when adb ran,
  // whatever its outcome.
  if (auto error = AdbRunner::startServer(context.settings.adb))
    return recordFailure(Mode::Server, "无法启动本机 ADB：" + *error, state);
  const auto refreshed = AdbRunner::refreshDevices(context.settings.adb, state);
  if (selected.empty()) return recordFailure(Mode::Server, "请先勾选要共享的设备", state);

  // Keeps selected serials that are still authorised: selected {A,B} with refreshed {B,C} keeps
  // only B.
  std::vector<DeviceInfo> kept;
  for (const auto& d : refreshed)
    if (selected.contains(d.serial)) kept.push_back(d);
  if (kept.empty()) return recordFailure(Mode::Server, "勾选的设备当前不可用，请刷新设备", state);

  state.markSelected([&](const std::string& serial) { return selected.contains(serial); });

  ShareContext share;
  share.state = &state;
  share.relayBase = context.settings.endpoints.relayBaseUrl();
  share.adbHost = context.settings.endpoints.adbHost;
  share.adbPort = context.settings.endpoints.adbPort;
  share.link = context.settings.link;
  // A fresh signal for this run, stored in the state before serverRunning is set so stopServer can
  // reach it through shareRun().
  share.run = std::make_shared<StopSignal>();
  state.setShareRun(share.run);

  state.serverRunning.store(true);
  state.setServerStatus("共享模式运行中");
  state.logs.append("发现 " + std::to_string(kept.size()) + " 台本地设备，开始连接远程中继");

  for (const auto& d : kept) {
    const std::string model = d.model.empty() ? "ADB Device" : d.model;
    // A nonzero error code means that device's threads were refused; agents already started share
    // `share.run`.
    if (auto ec = ShareMode::startDeviceAgent(d.serial, model, token, share)) {
      // Without its threads the run cannot serve: end what was started and say so.
      share.run->stop();
      state.serverRunning.store(false);
      return recordFailure(Mode::Server, "无法启动网络线程：" + osErrorText(ec), state);
    }
  }
  return okReply();
}

std::string startClient(std::string_view body, ControlContext& context) {
  AppState& state = context.state;
  const auto parsed = parseBody(body);
  if (!parsed)
    return compact({{"clientStatusText", "错误：参数无效"}, {"error", true}, {"ok", false}});

  const std::string token = stringMember(*parsed, "token");
  const std::uint16_t port = portMember(*parsed);

  if (state.clientRunning.load()) return recordFailure(Mode::Client, "连接模式已经运行", state);
  if (token.empty()) return recordFailure(Mode::Client, "请输入访问令牌", state);
  // Zero covers an absent port, a non-integer or anything above 65535.
  if (port == 0) return recordFailure(Mode::Client, "请输入有效的远程端口", state);

  const auto& endpoints = context.settings.endpoints;
  auto opened = LocalEntry::open(endpoints.entryHost, endpoints.entryPort);
  if (auto* failure = std::get_if<LocalEntry::Failure>(&opened)) {
    // Bind covers lookup, socket, bind and listen failures; the other step is making the listener
    // non-blocking.
    const char* prefix = failure->step == LocalEntry::Failure::Step::Bind ? "本机 ADB 入口不可用："
                                                                           : "无法启动本机入口：";
    return recordFailure(Mode::Client, prefix + failure->text, state);
  }
  LocalEntry entry = std::move(std::get<LocalEntry>(opened));
  // Read before the entry moves into the listener thread; getsockname gives the port actually
  // bound, e.g. the one the system picks when entryPort is 0.
  const std::uint16_t entryPort = entry.port();

  // Set before the listener starts, because acceptLoop exits as soon as it finds the flag clear;
  // cleared again if the thread is refused.
  state.clientRunning.store(true);
  ConnectContext connect{&state, endpoints.relayBaseUrl(), context.settings.link};
  if (auto ec = ConnectMode::startListener(std::move(entry), token, port, connect)) {
    state.clientRunning.store(false);
    return recordFailure(Mode::Client, "无法启动本机入口：" + osErrorText(ec), state);
  }
  state.setClientStatus("连接模式运行中");
  state.logs.append("远程端口 " + std::to_string(port) + " 已映射到本机 " +
                    std::to_string(entryPort));
  return okReply();
}

std::string stopServer(ControlContext& context) {
  AppState& state = context.state;
  // Answers ok even when share mode was not running.
  state.serverRunning.exchange(false);
  // Revoke access at once: agents drop their links and open tunnels end.
  if (auto run = state.shareRun()) run->stop();
  state.setServerStatus("共享模式已停止");
  state.logs.append("本地设备共享已停止");
  return okReply();
}

std::string stopClient(ControlContext& context) {
  AppState& state = context.state;
  // Only clears the flag: the listener sees it within its poll interval and closes the port, while
  // open bridges keep running.
  state.clientRunning.exchange(false);
  state.setClientStatus("连接模式已停止");
  state.logs.append("远程设备连接已停止");
  return okReply();
}

}  // namespace ControlApi

namespace {

// ASCII case folding on each byte as unsigned char; strings of different length are unequal.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Only the control address itself may be named: this stops DNS rebinding, where a foreign site's
// name is made to point at 127.0.0.1.
bool hostAllowed(const std::optional<std::string>& host, std::uint16_t port) {
  if (!host) return false;
  const std::string suffix = ":" + std::to_string(port);
  return equalsIgnoreCase(*host, "127.0.0.1" + suffix) || equalsIgnoreCase(*host, "localhost" + suffix);
}

// Browsers send Origin with cross-site requests; only the page's own origin may drive the API.
bool originAllowed(const std::optional<std::string>& origin, std::uint16_t port) {
  // A missing Origin is allowed, since Host has already been checked.
  if (!origin) return true;
  const std::string suffix = ":" + std::to_string(port);
  return equalsIgnoreCase(*origin, "http://127.0.0.1" + suffix) ||
         equalsIgnoreCase(*origin, "http://localhost" + suffix);
}

HttpReply jsonReply(std::string body) { return {200, std::string(kJsonType), std::move(body)}; }

}  // namespace

HttpReply handleRequest(const HttpRequest& request, ControlContext& context) {
  if (!hostAllowed(request.host, context.port) || !originAllowed(request.origin, context.port))
    return {403, std::string(kJsonType),
            compact({{"error", true}, {"ok", false}, {"statusText", "错误：拒绝跨站请求"}})};

  const std::string_view target = request.target;
  // The query string plays no part in routing.
  const std::string_view path = target.substr(0, target.find('?'));
  const bool get = request.method == "GET";

  // Status answers any method; the page and the logo answer GET only, so HEAD for them falls
  // through to the error document.
  if (path == "/api/status") return jsonReply(statusDocument(context.state));
  if (get && path == "/") return {200, std::string(kHtmlType), context.page};
  if (get && path == "/logo.svg") return {200, std::string(kSvgType), std::string(logoSvg())};

  // Non-POST requests reach the handlers with an empty body, which parseBody refuses.
  const std::string_view body = request.method == "POST" ? std::string_view(request.body) : "";
  if (path == "/api/refresh-devices") {
    // Runs for any method, and also updates the state's device list.
    AdbRunner::refreshDevices(context.settings.adb, context.state);
    return jsonReply(statusDocument(context.state));
  }
  if (path == "/api/start-server") return jsonReply(ControlApi::startServer(body, context));
  if (path == "/api/start-client") return jsonReply(ControlApi::startClient(body, context));
  if (path == "/api/stop-server") return jsonReply(ControlApi::stopServer(context));
  if (path == "/api/stop-client") return jsonReply(ControlApi::stopClient(context));
  // Unknown paths are answered with status 200 and an error document, not 404.
  return jsonReply(compact({{"error", true}, {"ok", false}, {"statusText", "错误：找不到页面"}}));
}

}  // namespace korvane

namespace korvane {

// Escapes the five HTML special characters, so a relay host cannot break out of text or a quoted
// attribute.
std::string buildPage(const std::string& relayHost) {
  std::string escaped;
  for (char c : relayHost) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  std::string page(pageTemplate());
  static constexpr std::string_view kPlaceholder = "__KORVANE_RELAY_HOST__";
  // The search resumes after the inserted text, so an escaped host that itself contains the
  // placeholder is not replaced again.
  for (auto at = page.find(kPlaceholder); at != std::string::npos;
       at = page.find(kPlaceholder, at + escaped.size()))
    page.replace(at, kPlaceholder.size(), escaped);
  return page;
}

}  // namespace korvane
