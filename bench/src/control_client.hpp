#pragma once
// Requests to a running korvane's control server, as the page makes them. Light header: Beast
// stays in control_client.cpp.
#include <chrono>
#include <string>

namespace bench {

// One HTTP/1.1 request to 127.0.0.1:port; returns the reply's body. Throws std::runtime_error
// when there is no reply within `limit` or the status is not 200.
std::string controlRequest(unsigned short port, const std::string& method, const std::string& target,
                           const std::string& body = "",
                           std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace bench
