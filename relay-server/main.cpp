// korvane-relay: start-up, signals and shutdown only; the server is RelayServer.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "korvane/config.hpp"
#include "relay_server.hpp"

namespace {

// Writes the port next to `path` and renames it into place, so a reader never sees half a file.
bool writePortFile(const std::string& path, std::uint16_t port) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << port << "\n";
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane::relay;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const CommandLine command = parseCommandLine(args);
  if (!command.error.empty()) {
    std::cerr << "korvane-relay: " << command.error << "\nTry 'korvane-relay --help'.\n";
    return 2;
  }
  if (command.help) {
    std::cout << helpText();
    return 0;
  }
  if (command.version) {
    std::cout << "korvane-relay " << KORVANE_VERSION << "\n";
    return 0;
  }

  // The signals are taken by sigwait below; the network threads inherit the blocked mask.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::unique_ptr<RelayServer> server;
  try {
    server = std::make_unique<RelayServer>(command.options);
  } catch (const std::exception& e) {
    std::cerr << "korvane-relay: " << e.what() << "\n";
    return 1;
  }
  // The port file is in place before the line announces the relay.
  if (!command.options.portFile.empty() && !writePortFile(command.options.portFile, server->port())) {
    std::cerr << "korvane-relay: cannot write port file " << command.options.portFile << "\n";
    return 1;
  }
  server->start();
  std::cout << "listening on " << server->listenAddress() << std::endl;

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGHUP) {
      server->reload();
      continue;
    }
    break;
  }
  server->stop();
  return 0;
}
