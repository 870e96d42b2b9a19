#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace korvane::test {

// A file of the throwaway TLS material (see gen-certs.sh), e.g. certPath("ca.pem").
std::string certPath(const std::string& name);

// Polls `done` every 10 ms until it holds or `timeout` passes; returns its last value.
bool waitFor(const std::function<bool()>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short freePort();

// One HTTP/1.1 request to 127.0.0.1:port with "Connection: close"; returns the reply's body
// (empty when there was no reply). `status` gets the status code.
std::string httpRequest(unsigned short port, const std::string& method, const std::string& target,
                        const std::string& body = "", int* status = nullptr);

// Writes `text` to a new executable file at `path`.
void writeExecutable(const std::string& path, const std::string& text);

}  // namespace korvane::test
