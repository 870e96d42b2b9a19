#include <nlohmann/json.hpp>

#include "control/control_api.hpp"

namespace korvane {
namespace {

bool isError(const std::string& text) { return text.starts_with("错误"); }

}  // namespace

std::string statusDocument(const AppState& state) {
  // Each field is read under its own lock, in this order, one after another.
  const std::string serverText = state.serverStatus();
  const std::string clientText = state.clientStatus();
  const bool serverRunning = state.serverRunning.load();
  const bool clientRunning = state.clientRunning.load();
  const auto devices = state.devices();
  const auto logs = state.logs.lines();

  nlohmann::json devicesJson = nlohmann::json::array();
  for (const auto& d : devices)
    devicesJson.push_back({{"model", d.model}, {"selected", d.selected}, {"serial", d.serial}});

  // nlohmann::json keeps object keys in ascending byte order.
  const nlohmann::json doc = {
      {"clientError", isError(clientText)},
      {"clientRunning", clientRunning},
      {"clientStatusText", clientText},
      {"devices", std::move(devicesJson)},
      {"error", isError(serverText)},
      {"logs", logs},
      {"ok", true},
      {"serverError", isError(serverText)},
      {"serverRunning", serverRunning},
      {"serverStatusText", serverText},
      {"statusText", serverText},
  };
  // Texts from outside (system error texts) could hold invalid UTF-8: replace, never throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace korvane
