#pragma once
// The benchmark's stage: a work folder, the stand-in ADB server (echo server), a real ADB server
// with one fake device, throwaway TLS material, and the measured paths, each of which carries
// TCP connections from a local port to the echo server and to the ADB server.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proc.hpp"
#include "traffic.hpp"

namespace bench {

// The token the benchmark's relays admit for idle agent links.
extern const char* const kIdleToken;

struct Programs {
  std::string korvane, relay, fakeDevice, nagleShim, certs;  // certs: folder of the test TLS files
};

struct Rig {
  std::string work;       // everything the run writes
  Programs programs;
  std::string rootsFile;  // the system's roots plus the test CA: what korvane trusts
  std::string caFile, certFile, keyFile;
  EchoServer echo;
  Child adbServer, device;
  unsigned short adbPort = 0;
  std::string serial;     // the fake device as the ADB server lists it
  std::string adbHome;    // HOME for adb clients

  // Work folder, certificates, echo server, ADB server and device. Returns an error text.
  std::string setUp();
  void tearDown();
  // A file in the work folder.
  std::string file(const std::string& name) const { return work + "/" + name; }
};

// One way from a local port to the servers, e.g. an ssh -L forward.
struct Path {
  std::string name;
  std::string skipped;            // why the path is not measured (a tool is missing)
  unsigned short echoPort = 0;    // leads to the echo server
  unsigned short adbPort = 0;     // leads to the ADB server
  std::vector<Child> children;    // everything the path runs
  std::vector<pid_t> carriers;    // the processes that carry the echo traffic: CPU and memory
  std::function<std::string(Rig&, Path&)> start;  // returns an error text

  // Korvane paths only: the relay and the echo traffic's sharing and connecting programs, and
  // every korvane's control port by name.
  unsigned short relayPort = 0;
  pid_t relay = 0, sharer = 0, connector = 0;
  std::vector<std::pair<std::string, unsigned short>> controls;

  void stop() {
    for (auto& c : children) c.stop();
  }
};

// What the path's programs logged, for a failure report (korvane paths: their log books).
std::string pathLogs(const Path& path);

Path directPath();
Path korvanePath(bool nagle);
Path sshPath(bool tty);
Path stunnelPath();
Path socatPath();

}  // namespace bench
