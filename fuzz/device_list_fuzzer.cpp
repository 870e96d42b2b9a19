// The output of "adb devices -l" as the program reads it: lossy UTF-8 decoding, the device-list
// parser, and the status document that carries the devices to the page.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adb/adb_runner.hpp"
#include "control/control_api.hpp"
#include "fuzz_support.hpp"

using namespace korvane;
using korvane::fuzz::check;

namespace {

// Whether `text` is well-formed UTF-8, judged by the JSON writer's strict mode.
bool validUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const std::string text = AdbRunner::decodeUtf8Lossy(raw);
  check(validUtf8(text), "decoded output is valid UTF-8");
  check(AdbRunner::decodeUtf8Lossy(text) == text, "decoding valid UTF-8 changes nothing");
  if (validUtf8(std::string(raw))) check(text == raw, "valid input is kept as it is");

  const auto devices = AdbRunner::parseDeviceList(text);
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  check(devices.size() <= lines, "at most one device per line after the header");
  for (const auto& d : devices) {
    check(!d.serial.empty(), "a device has a serial");
    for (char c : d.serial) check(!isAsciiSpace(c), "a serial holds no white space", d.serial);
    check(text.find(d.serial) != std::string::npos, "the serial comes from the input");
    check(!d.selected, "the parser selects nothing");
  }

  // The devices travel to the page inside the status document: always valid, compact JSON.
  AppState state;
  state.setDevices(devices);
  const std::string doc = statusDocument(state);
  const auto parsed = nlohmann::json::parse(doc, nullptr, false);
  check(!parsed.is_discarded() && parsed.is_object(), "status document is JSON", doc);
  check(parsed["devices"].size() == devices.size(), "every device is in the document");
  for (std::size_t i = 0; i < devices.size(); ++i)
    check(parsed["devices"][i]["serial"] == devices[i].serial, "serials survive the document");
  return 0;
}
