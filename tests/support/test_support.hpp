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

// Writes `text` to a new executable file at `path`.
void writeExecutable(const std::string& path, const std::string& text);

}  // namespace korvane::test
