/*
 * Starts a shared device's agent on a detached thread, moving serial, model and token into the
 * thread's lambda and copying the context.
 */
#include "share/share_mode.hpp"

#include "core/thread.hpp"
#include "share/device_agent.hpp"

namespace korvane::ShareMode {

std::error_code startDeviceAgent(std::string serial, std::string model, std::string token,
                                 const ShareContext& context) {
  return spawnDetached([serial = std::move(serial), model = std::move(model),
                        token = std::move(token), context] {
    DeviceAgent::run(serial, model, token, context);
  });
}

}  // namespace korvane::ShareMode
