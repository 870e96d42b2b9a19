#pragma once
#include <cstdint>
#include <string>

#include "connect/connect_mode.hpp"

namespace korvane::ClientTunnel {

// The body of one connection's bridge thread: builds the thread's own io_context and carries the
// accepted local connection `fd` (which it owns) through its own relay link of role "adb-client"
// until either side ends. A stop of connect mode does not end it.
void bridge(int fd, const std::string& token, std::uint16_t remotePort,
            const ConnectContext& context);

}  // namespace korvane::ClientTunnel
