// Start-up: ignore SIGPIPE, prepare TLS, create the one AppState, start the control server on a
// thread of its own, then hand the main thread to the window (or wait, with --no-window).
#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <string>

#include "control/control_server.hpp"
#include "core/app_state.hpp"
#include "core/os_error.hpp"
#include "core/thread.hpp"
#include "korvane/config.hpp"
#include "shell/shell.hpp"

namespace {

struct Options {
  bool noWindow = false;
  korvane::Endpoints endpoints;
};

void usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: korvane [options]\n"
               "Shares Android devices through a relay, or uses devices shared elsewhere.\n\n"
               "  --no-window          serve the control page without a window; open the printed\n"
               "                       address in any browser (for machines without a display)\n"
               "  --control-port N     control page port (default %d)\n"
               "  --entry-port N       connect mode's local ADB entry port (default %d)\n"
               "  --adb-port N         local ADB server port (default %d)\n"
               "  --relay-host H       relay host, host or host:port (default %s)\n"
               "  --version            print the version\n"
               "  --help               this text\n",
               KORVANE_CONTROL_PORT, KORVANE_ENTRY_PORT, KORVANE_ADB_PORT, KORVANE_RELAY_HOST);
}

bool parsePort(const char* text, std::uint16_t& port) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (!*text || *end || v == 0 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

// Exits with status 2 on a bad command line.
Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "korvane: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    auto port = [&](std::uint16_t& out) {
      const char* v = value();
      if (!parsePort(v, out)) {
        std::fprintf(stderr, "korvane: %s: not a port: %s\n", arg.c_str(), v);
        std::exit(2);
      }
    };
    if (arg == "--no-window") o.noWindow = true;
    else if (arg == "--control-port") port(o.endpoints.controlPort);
    else if (arg == "--entry-port") port(o.endpoints.entryPort);
    else if (arg == "--adb-port") port(o.endpoints.adbPort);
    else if (arg == "--relay-host") o.endpoints.relayHost = value();
    else if (arg == "--version") {
      std::printf("%s %s\n", KORVANE_PRODUCT_NAME, KORVANE_VERSION);
      std::exit(0);
    } else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "korvane: unknown option %s\n", arg.c_str());
      usage(stderr);
      std::exit(2);
    }
    // Anything else is left to the window toolkit.
  }
  return o;
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);

  std::signal(SIGPIPE, SIG_IGN);
  // Mode threads are detached and may still be in a TLS call when the process exits: OpenSSL
  // must not free its locks and tables at exit under them.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);

  // Lives as long as the process: threads hold references to it and are never joined.
  auto* state = new korvane::AppState();

  korvane::ControlSettings settings;
  settings.endpoints = options.endpoints;

  std::string why;
  const bool window = !options.noWindow;
  if (window && !korvane::shell::windowAvailable(why))
    fatal("error running Korvane: " + why +
          " (use --no-window to serve the control page without a window)");

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Without a window, SIGINT and SIGTERM end the program; every thread inherits the mask.
  if (!window) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto* server = new korvane::ControlServer(*state, settings);
  if (auto ec = korvane::spawnDetached([server] {
        if (auto error = server->bind()) {
          std::fprintf(stderr, "local UI error: %s\n", error->c_str());
          return;
        }
        server->run();
      }))
    fatal("failed to spawn thread: " + korvane::osErrorText(ec));

  if (!window) {
    std::printf("Korvane control page: %s\n", options.endpoints.controlUrl().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::_Exit(0);
  }

  korvane::shell::WindowConfig config;
  config.url = options.endpoints.controlUrl();
  std::string error;
  const int code = korvane::shell::runWindow(config, argc, argv, error);
  if (code < 0) fatal("error running Korvane: " + error);
  std::_Exit(code);
}
