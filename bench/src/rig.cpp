/*
 * Builds the shared benchmark stage and the network paths measured over it. Rig::setUp checks the
 * test certificates and writes a roots bundle and a token file. It starts the echo server, a
 * private ADB server on its own port, and a fake device, which it connects to that ADB server.
 * Each path factory returns a Path with a name and a start function. That function launches the
 * processes for one route to the echo and ADB servers: direct, korvane through its relay, ssh -L,
 * stunnel or socat. It fills in echoPort, adbPort, children and carriers (the pids whose costs are
 * counted), and returns an error text. A missing tool or a need for root is noted in `skipped`
 * instead. A path counts as ready once an echo comes back through its entry port.
 */
#include "rig.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "control_client.hpp"

namespace bench {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Access tokens the benchmark's relays admit: one per korvane pair, and one for idle links.
constexpr const char* kEchoToken = "bench-echo-token";
constexpr const char* kAdbToken = "bench-adb-token";

// Decimal text of a port, for argv and config files.
std::string port(unsigned short p) { return std::to_string(p); }

// An existing directory counts as success.
bool makeDir(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// Waits for a program's --port-file; 0 when it did not come (the program may have died).
unsigned short waitPortFile(const std::string& path, Child& child, std::chrono::milliseconds limit) {
  // Accepts only a value from 1 to 65535, so an empty or half-written file keeps the loop waiting;
  // "4321\n" gives 4321. The wait also ends early when the child exits.
  unsigned short found = 0;
  waitUntil([&] {
    const std::string text = readFile(path);
    const int value = text.empty() ? 0 : std::atoi(text.c_str());
    if (value > 0 && value < 65536) found = static_cast<unsigned short>(value);
    return found != 0 || !child.running();
  }, limit);
  return found;
}

// Keeps the last `max` characters, marked with a leading "...", so error texts stay short.
std::string tail(const std::string& path, std::size_t max = 1500) {
  const std::string text = readFile(path);
  return text.size() > max ? "..." + text.substr(text.size() - max) : text;
}

// Waits until something on the path's local port echoes; the path is then ready.
std::string waitEcho(unsigned short localPort, const std::string& serial, std::chrono::milliseconds limit) {
  // Holds the latest failure text, which is reported if no attempt ever succeeds.
  std::string last = "nothing listens";
  // Each attempt gets a 5 s I/O limit and the rig's device serial.
  Limits quick;
  quick.io = std::chrono::seconds(5);
  quick.serial = serial;
  const bool ok = waitUntil([&] {
    try {
      connectToFirstEcho(localPort, quick);
      return true;
    } catch (const std::exception& e) {
      last = e.what();
      return false;
    }
  }, limit);
  return ok ? "" : "no echo through port " + port(localPort) + ": " + last;
}

// ---- korvane's control API, as the page uses it ----------------------------------------------

std::vector<std::string> logLines(unsigned short control) {
  // Parsed without exceptions: an unparseable reply becomes a non-object and yields no lines.
  // controlRequest itself may throw, which allLogs catches.
  const json status = json::parse(controlRequest(control, "GET", "/api/status"), nullptr, false);
  std::vector<std::string> lines;
  if (status.is_object() && status.contains("logs") && status["logs"].is_array())
    for (const auto& line : status["logs"])
      if (line.is_string()) {
        const std::string text = line.get<std::string>();
        // Drops everything up to the first " | ", so "a | b" becomes "b"; lines without it are
        // kept whole.
        const auto bar = text.find(" | ");
        lines.push_back(bar == std::string::npos ? text : text.substr(bar + 3));
      }
  return lines;
}

// The first log message containing `needle`, waiting for it; empty when it did not come.
std::string waitLog(unsigned short control, const std::string& needle, std::chrono::milliseconds limit) {
  std::string found;
  // Re-fetches the whole status on every 20 ms poll and stops at the first line that matches.
  waitUntil([&] {
    for (const auto& line : logLines(control))
      if (line.find(needle) != std::string::npos) {
        found = line;
        return true;
      }
    return false;
  }, limit);
  return found;
}

std::string allLogs(unsigned short control) {
  std::string text;
  try {
    // Each line is indented by two spaces; a failed request turns the whole result into one note.
    for (const auto& line : logLines(control)) text += "  " + line + "\n";
  } catch (const std::exception& e) {
    text = std::string("  (no log: ") + e.what() + ")\n";
  }
  return text;
}

std::string startKorvane(Rig& rig, Path& path, const std::vector<std::string>& args, const EnvChanges& env,
                         const std::string& name, unsigned short control) {
  // Control-API options come first, then the caller's arguments.
  std::vector<std::string> argv = {rig.programs.korvane, "--no-window", "--control-port", port(control)};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child;
  if (auto error = child.start(argv, env, rig.file(name + ".out"), rig.file(name + ".err")); !error.empty())
    return name + ": " + error;
  // Ready once the control port accepts, or given up when the process exits first.
  const bool up = waitUntil([&] { return accepting(control) || !child.running(); }, 30s);
  // Recorded even when startup fails, so the process stays in path.children and its log is still
  // asked for by pathLogs.
  path.children.push_back(std::move(child));
  path.controls.emplace_back(name, control);
  // Checked again after the wait, because the process may have exited right after its port
  // accepted.
  if (!up || !path.children.back().running())
    return name + " did not start: " + tail(rig.file(name + ".err"));
  return {};
}

// One sharing korvane whose tunnels lead to `target`, and one connecting korvane whose local
// entry leads to it through the relay. Fills in the entry port and the two processes.
std::string startPair(Rig& rig, Path& path, const std::string& tag, const EnvChanges& env,
                      unsigned short target, const std::string& token, unsigned short& entry,
                      pid_t& sharer, pid_t& connector) {
  // Both korvanes reach the relay through `relayHost`; the sharer's tunnels lead to `target`, and
  // its own entry port is an unused free one.
  const std::string relayHost = "127.0.0.1:" + port(path.relayPort);
  const unsigned short shareControl = freePort();
  const std::string sharerName = tag + "-share";
  if (auto e = startKorvane(rig, path,
                            {"--entry-port", port(freePort()), "--adb-port", port(target), "--relay-host", relayHost},
                            env, sharerName, shareControl);
      !e.empty())
    return e;
  // back() is the sharer just pushed by startKorvane.
  sharer = path.children.back().pid();
  const std::string reply = controlRequest(
      shareControl, "POST", "/api/start-server", json{{"token", token}, {"selected", {rig.serial}}}.dump());
  // The reply must equal exactly {"ok":true}; other JSON, extra fields or unparseable text all
  // count as failure.
  if (json::parse(reply, nullptr, false) != json{{"ok", true}})
    return sharerName + ": start-server answered " + reply;
  // Waits for the sharer's log line that starts with the device serial followed by the given text;
  // the remote port is the number after the line's last space.
  const std::string portLine = waitLog(shareControl, rig.serial + ": 远程端口 ", 30s);
  if (portLine.empty()) return sharerName + " registered no device; its log:\n" + allLogs(shareControl);
  // atoi gives 0 when no digits follow the last space.
  const int remotePort = std::atoi(portLine.substr(portLine.rfind(' ') + 1).c_str());

  const unsigned short connectControl = freePort();
  entry = freePort();
  const std::string connectorName = tag + "-connect";
  if (auto e = startKorvane(rig, path, {"--entry-port", port(entry), "--relay-host", relayHost}, env,
                            connectorName, connectControl);
      !e.empty())
    return e;
  connector = path.children.back().pid();
  // The connector is told the remote port the sharer logged, under the same token.
  const std::string started = controlRequest(connectControl, "POST", "/api/start-client",
                                             json{{"token", token}, {"port", remotePort}}.dump());
  if (json::parse(started, nullptr, false) != json{{"ok", true}})
    return connectorName + ": start-client answered " + started;
  // Ready when the connector logs the given text.
  if (waitLog(connectControl, "已映射到本机", 30s).empty())
    return connectorName + " opened no local entry; its log:\n" + allLogs(connectControl);
  return {};
}

std::string ownUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  // Falls back to "root" when the effective user has no passwd entry.
  return pw ? pw->pw_name : "root";
}

}  // namespace

// Outside the anonymous namespace, for other files to use; setUp writes it into the token file
// with the two pair tokens.
const char* const kIdleToken = "bench-idle-token";

// ---- the stage ------------------------------------------------------------------------------

std::string Rig::setUp() {
  caFile = programs.certs + "/ca.pem";
  certFile = programs.certs + "/server.pem";
  keyFile = programs.certs + "/server-key.pem";
  // Each certificate file must be non-empty.
  for (const auto& f : {caFile, certFile, keyFile})
    if (readFile(f).empty()) return "missing test certificate " + f;
  // korvane trusts the machine's usual roots plus the test CA, so that every link opening
  // loads a root store of the ordinary size.
  std::string roots;
  // The first non-empty bundle of the two wins; when neither exists, roots.pem holds only the test
  // CA.
  for (const char* bundle : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    roots = readFile(bundle);
    if (!roots.empty()) break;
  }
  rootsFile = file("roots.pem");
  writeFile(rootsFile, roots + "\n" + readFile(caFile));
  // One token per line, the file the relays are given with --tokens.
  writeFile(file("tokens"), std::string(kEchoToken) + "\n" + kAdbToken + "\n" + kIdleToken + "\n");

  echo.start();

  adbHome = file("adb-home");
  makeDir(adbHome);
  adbPort = freePort();
  // A private HOME and TMPDIR. The variables that would make adb use another server port, another
  // device, other vendor keys or tracing are removed.
  const EnvChanges adbEnv = {{"HOME", adbHome},         {"TMPDIR", work},          {"ANDROID_ADB_SERVER_PORT", std::nullopt},
                             {"ANDROID_SERIAL", std::nullopt}, {"ADB_VENDOR_KEYS", std::nullopt}, {"ADB_TRACE", std::nullopt}};
  // Runs in the foreground ("nodaemon") on its own port, so this Child is the server itself.
  if (auto e = adbServer.start({"adb", "-P", port(adbPort), "nodaemon", "server"}, adbEnv, file("adb.out"), file("adb.err"));
      !e.empty())
    return "adb server: " + e;
  // Success needs the port to accept and the server to still be running afterwards.
  if (!waitUntil([&] { return accepting(adbPort) || !adbServer.running(); }, 30s) || !adbServer.running())
    return "the ADB server did not start: " + tail(file("adb.err"));

  makeDir(file("device-root"));
  // Port 0 lets the fake device pick its port, which it writes to device.port.
  if (auto e = device.start({programs.fakeDevice, "--port", "0", "--model", "Bench_Phone", "--root",
                             file("device-root"), "--port-file", file("device.port")},
                            {}, file("device.out"), file("device.err"));
      !e.empty())
    return "fake device: " + e;
  const unsigned short devicePort = waitPortFile(file("device.port"), device, 30s);
  if (devicePort == 0) return "the fake device reported no port: " + tail(file("device.err"));
  serial = "127.0.0.1:" + port(devicePort);

  std::string out;
  // The connect's own result is not checked; readiness is judged only by the device list.
  runToEnd({"adb", "-P", port(adbPort), "connect", serial}, adbEnv, &out, 60s);
  // Each poll reruns "adb devices" and looks for the serial followed by a tab and "device", for up
  // to 60 s.
  const bool listed = waitUntil([&] {
    out.clear();
    runToEnd({"adb", "-P", port(adbPort), "devices"}, adbEnv, &out, 30s);
    return out.find(serial + "\tdevice") != std::string::npos;
  }, 60s);
  if (!listed) return "the ADB server does not list the fake device: " + out;
  return {};
}

void Rig::tearDown() {
  // Stops only the rig's own processes; path processes live in each Path's children.
  echo.stop();
  device.stop();
  adbServer.stop();
}

// Collects every korvane's log of the path under its name.
std::string pathLogs(const Path& path) {
  std::string text;
  for (const auto& [name, control] : path.controls) text += name + ":\n" + allLogs(control);
  return text;
}

// ---- the paths ------------------------------------------------------------------------------

Path directPath() {
  // Starts no processes and has no carriers; the entry ports are the echo and ADB servers
  // themselves.
  Path p;
  p.name = "direct TCP";
  p.start = [](Rig& rig, Path& path) -> std::string {
    path.echoPort = rig.echo.port();
    path.adbPort = rig.adbPort;
    return {};
  };
  return p;
}

Path korvanePath(bool nagle) {
  Path p;
  p.name = nagle ? "korvane, Nagle on" : "korvane";
  p.start = [nagle](Rig& rig, Path& path) -> std::string {
    const std::string tag = nagle ? "korvane-nagle" : "korvane";
    // SSL_CERT_FILE points at the bundle with the test CA, and SSL_CERT_DIR is removed. HOME and
    // the ADB port send korvane's adb use to the rig's server. LD_PRELOAD is cleared unless the
    // Nagle shim is wanted.
    EnvChanges env = {{"SSL_CERT_FILE", rig.rootsFile},
                      {"SSL_CERT_DIR", std::nullopt},
                      {"HOME", rig.adbHome},
                      {"ANDROID_ADB_SERVER_PORT", port(rig.adbPort)},
                      {"LD_PRELOAD", std::nullopt}};
    if (nagle) env["LD_PRELOAD"] = rig.programs.nagleShim;

    const std::string portFile = rig.file(tag + "-relay.port");
    Child relay;
    // The relay picks its own port and reports it in a port file; it is given high link and
    // pending limits.
    if (auto e = relay.start({rig.programs.relay, "--listen", "127.0.0.1:0", "--cert", rig.certFile, "--key",
                              rig.keyFile, "--tokens", rig.file("tokens"), "--port-file", portFile,
                              "--max-links-per-token", "100000", "--max-pending-per-device", "256"},
                             env, rig.file(tag + "-relay.out"), rig.file(tag + "-relay.err"));
        !e.empty())
      return "korvane-relay: " + e;
    path.relayPort = waitPortFile(portFile, relay, 30s);
    // The pid and the child are kept before the port is checked, so a failed relay is still among
    // the children.
    path.relay = relay.pid();
    path.children.push_back(std::move(relay));
    if (path.relayPort == 0) return "korvane-relay did not start: " + tail(rig.file(tag + "-relay.err"));

    // Only the echo pair's processes are recorded in the Path; the ADB pair's pids are kept in
    // locals, and carriers hold the relay plus the echo pair.
    if (auto e = startPair(rig, path, tag + "-echo", env, rig.echo.port(), kEchoToken, path.echoPort,
                           path.sharer, path.connector);
        !e.empty())
      return e;
    pid_t adbSharer = 0, adbConnector = 0;
    if (auto e = startPair(rig, path, tag + "-adb", env, rig.adbPort, kAdbToken, path.adbPort, adbSharer,
                           adbConnector);
        !e.empty())
      return e;
    path.carriers = {path.relay, path.sharer, path.connector};
    return waitEcho(path.echoPort, rig.serial, 30s);
  };
  return p;
}

Path sshPath(bool tty) {
  Path p;
  p.name = tty ? "ssh -L, tty" : "ssh -L, no tty";
  p.start = [tty](Rig& rig, Path& path) -> std::string {
    const std::string sshd = findProgram("sshd"), ssh = findProgram("ssh"), keygen = findProgram("ssh-keygen");
    // A missing tool or a non-root user marks the path skipped and returns no error.
    if (sshd.empty() || ssh.empty() || keygen.empty()) {
      path.skipped = "openssh-server or openssh-client is not installed";
      return {};
    }
    if (::geteuid() != 0) {
      path.skipped = "sshd's privilege separation needs root";
      return {};
    }
    // The directory is created if absent; a failure is not checked.
    makeDir("/run/sshd");  // sshd's privilege-separation folder, empty
    const std::string dir = rig.file(tty ? "ssh-tty" : "ssh");
    makeDir(dir);
    for (const char* key : {"host_key", "client_key"}) {
      std::string out;
      // Keys have an empty passphrase; a non-zero exit stops the path with ssh-keygen's output.
      if (runToEnd({keygen, "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + key}, {}, &out, 30s) != 0)
        return "ssh-keygen failed: " + out;
    }
    // Only the client key just made may log in; the file is made owner-only.
    writeFile(dir + "/authorized_keys", readFile(dir + "/client_key.pub"));
    ::chmod((dir + "/authorized_keys").c_str(), 0600);
    const unsigned short sshPort = freePort();
    writeFile(dir + "/sshd_config",
              "Port " + port(sshPort) + "\nListenAddress 127.0.0.1\nHostKey " + dir + "/host_key\n" +
                  "PidFile none\nAuthorizedKeysFile " + dir + "/authorized_keys\n" +
                  "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                  "StrictModes no\nPermitRootLogin prohibit-password\nAllowTcpForwarding yes\n"
                  "PermitTTY yes\nPrintMotd no\nLogLevel ERROR\n");
    Child server;
    // -D keeps sshd in the foreground and -e sends its log to stderr, so the Child is the server.
    if (auto e = server.start({sshd, "-D", "-e", "-f", dir + "/sshd_config"}, {}, dir + "/sshd.out", dir + "/sshd.err");
        !e.empty())
      return "sshd: " + e;
    // Ready once the port accepts, or given up when sshd exits first.
    const bool up = waitUntil([&] { return accepting(sshPort) || !server.running(); }, 30s);
    path.carriers.push_back(server.pid());
    path.children.push_back(std::move(server));
    if (!up || !path.children.back().running()) return "sshd did not start: " + tail(dir + "/sshd.err");

    path.echoPort = freePort();
    path.adbPort = freePort();
    // Ignores user config, uses only the generated key and a private known_hosts, accepts the new
    // host key without asking, and exits if either -L forward fails.
    std::vector<std::string> argv = {ssh, "-F", "/dev/null", "-i", dir + "/client_key",
                                     "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=" + dir + "/known_hosts",
                                     "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes",
                                     "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR",
                                     "-p", port(sshPort),
                                     "-L", port(path.echoPort) + ":127.0.0.1:" + port(rig.echo.port()),
                                     "-L", port(path.adbPort) + ":127.0.0.1:" + port(rig.adbPort)};
    if (tty) {
      // A terminal makes both ends mark the session interactive (TCP_NODELAY).
      argv.insert(argv.end(), {"-tt", ownUser() + "@127.0.0.1", "exec sleep 2147483647"});
    } else {
      // -N runs no remote command and -T asks for no terminal; the session only forwards.
      argv.insert(argv.end(), {"-N", "-T", ownUser() + "@127.0.0.1"});
    }
    Child client;
    // SSH_AUTH_SOCK is removed, so no agent's keys are offered.
    if (auto e = client.start(argv, {{"SSH_AUTH_SOCK", std::nullopt}}, dir + "/ssh.out", dir + "/ssh.err"); !e.empty())
      return "ssh: " + e;
    path.carriers.push_back(client.pid());
    path.children.push_back(std::move(client));
    if (auto e = waitEcho(path.echoPort, rig.serial, 30s); !e.empty()) return e + "; ssh said: " + tail(dir + "/ssh.err");
    return {};
  };
  return p;
}

Path stunnelPath() {
  Path p;
  p.name = "stunnel, one TLS hop";
  p.start = [](Rig& rig, Path& path) -> std::string {
    // Tries "stunnel4" first, then "stunnel".
    std::string stunnel = findProgram("stunnel4");
    if (stunnel.empty()) stunnel = findProgram("stunnel");
    if (stunnel.empty()) {
      path.skipped = "stunnel4 is not installed";
      return {};
    }
    // The server stunnel listens on serverEcho and serverAdb and forwards plain TCP to the echo
    // and ADB servers. The client stunnel listens on the path's ports and wraps traffic in TLS
    // toward the server side.
    const unsigned short serverEcho = freePort(), serverAdb = freePort();
    path.echoPort = freePort();
    path.adbPort = freePort();
    // Foreground, so the Child is the process itself; an empty pid setting, and warnings only.
    const std::string common = "foreground = yes\npid =\ndebug = warning\n";
    // Turns off Nagle on both the accepted and the outgoing socket.
    const std::string nodelay = "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
    auto serverService = [&](const char* name, unsigned short accept, unsigned short connect) {
      return std::string("[") + name + "]\naccept = 127.0.0.1:" + port(accept) + "\nconnect = 127.0.0.1:" +
             port(connect) + "\ncert = " + rig.certFile + "\nkey = " + rig.keyFile + "\n" + nodelay;
    };
    // The client side verifies the chain against the test CA and checks the host name "localhost".
    auto clientService = [&](const char* name, unsigned short accept, unsigned short connect) {
      return std::string("[") + name + "]\nclient = yes\naccept = 127.0.0.1:" + port(accept) +
             "\nconnect = 127.0.0.1:" + port(connect) + "\nCAfile = " + rig.caFile +
             "\nverifyChain = yes\ncheckHost = localhost\nsni = localhost\n" + nodelay;
    };
    writeFile(rig.file("stunnel-server.conf"), common + serverService("echo", serverEcho, rig.echo.port()) +
                                                   serverService("adb", serverAdb, rig.adbPort));
    writeFile(rig.file("stunnel-client.conf"), common + clientService("echo", path.echoPort, serverEcho) +
                                                   clientService("adb", path.adbPort, serverAdb));
    // Both stunnels are carriers; their readiness is not waited for here, as waitEcho retries
    // until the chain answers.
    for (const char* side : {"server", "client"}) {
      Child c;
      const std::string name = std::string("stunnel-") + side;
      if (auto e = c.start({stunnel, rig.file(name + ".conf")}, {}, rig.file(name + ".out"), rig.file(name + ".err"));
          !e.empty())
        return name + ": " + e;
      path.carriers.push_back(c.pid());
      path.children.push_back(std::move(c));
    }
    if (auto e = waitEcho(path.echoPort, rig.serial, 30s); !e.empty())
      return e + "; stunnel said: " + tail(rig.file("stunnel-server.err")) + tail(rig.file("stunnel-client.err"));
    return {};
  };
  return p;
}

Path socatPath() {
  Path p;
  p.name = "socat, two TLS hops";
  p.start = [](Rig& rig, Path& path) -> std::string {
    const std::string socat = findProgram("socat");
    if (socat.empty()) {
      path.skipped = "socat is not installed";
      return {};
    }
    // Each listener forks per connection; verify=0 asks no certificate of the connecting side.
    const std::string serverTls = "bind=127.0.0.1,reuseaddr,fork,cert=" + rig.certFile + ",key=" + rig.keyFile +
                                  ",verify=0,nodelay";
    // The outgoing TLS side checks the server certificate against the test CA with the common name
    // "localhost".
    const std::string clientTls = "cafile=" + rig.caFile + ",commonname=localhost,nodelay";
    // client side -> (TLS) -> relay -> (TLS) -> device side -> server
    auto chain = [&](const std::string& name, unsigned short target, unsigned short local, bool carries) -> std::string {
      const unsigned short devicePort = freePort(), relayPort = freePort();
      // The entries run device side, relay, then client side: the device side decrypts to the
      // plain target, the relay re-encrypts toward the device side, and the client side listens in
      // plain TCP on `local`.
      const std::vector<std::vector<std::string>> commands = {
          {socat, "OPENSSL-LISTEN:" + port(devicePort) + "," + serverTls, "TCP:127.0.0.1:" + port(target) + ",nodelay"},
          {socat, "OPENSSL-LISTEN:" + port(relayPort) + "," + serverTls, "OPENSSL:127.0.0.1:" + port(devicePort) + "," + clientTls},
          {socat, "TCP-LISTEN:" + port(local) + ",bind=127.0.0.1,reuseaddr,fork,nodelay",
           "OPENSSL:127.0.0.1:" + port(relayPort) + "," + clientTls}};
      int i = 0;
      for (const auto& argv : commands) {
        Child c;
        // The logs are socat-<name>-0 to 2, numbered in the same order as `commands`.
        const std::string log = rig.file("socat-" + name + "-" + std::to_string(i++));
        if (auto e = c.start(argv, {}, log + ".out", log + ".err"); !e.empty()) return "socat: " + e;
        // Only the echo chain is counted as carriers; the ADB chain is started with carries set to
        // false.
        if (carries) path.carriers.push_back(c.pid());
        path.children.push_back(std::move(c));
      }
      return {};
    };
    path.echoPort = freePort();
    path.adbPort = freePort();
    if (auto e = chain("echo", rig.echo.port(), path.echoPort, true); !e.empty()) return e;
    if (auto e = chain("adb", rig.adbPort, path.adbPort, false); !e.empty()) return e;
    // Nothing waits for each socat to listen; waitEcho retries until the whole echo chain answers.
    if (auto e = waitEcho(path.echoPort, rig.serial, 30s); !e.empty())
      return e + "; socat said: " + tail(rig.file("socat-echo-0.err")) + tail(rig.file("socat-echo-1.err")) +
             tail(rig.file("socat-echo-2.err"));
    return {};
  };
  return p;
}

}  // namespace bench
