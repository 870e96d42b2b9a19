// korvane-bench: Korvane's tunnel against the direct path and the tools users compare it with,
// all on loopback. Usually started by bench/run.sh; `korvane-bench --help` lists the options.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay_probe.hpp"
#include "rig.hpp"

namespace {

using namespace std::chrono_literals;
using namespace bench;

// ---- settings -------------------------------------------------------------------------------

struct Settings {
  // Set by --tiny, which also shrinks every count below. It is read to pick shorter time limits in
  // measure and memoryAtRest, and to print "(tiny)".
  bool tiny = false;
  bool keep = false;
  // main passes this on to measure only for the first round of the path named korvane; Profile
  // records nothing when it is off.
  bool profile = false;
  // Each path is measured this many times, and Result::figure takes the median across the rounds.
  int rounds = 3;
  // This is an upper bound on connect samples per round, because measure also stops at its
  // deadline once it has at least one sample.
  int connects = 60;
  int roundTrips = 1000;
  // 256 MiB each way. --bulk-mib also sets streamBytes to a quarter of this, with a floor of 1
  // MiB.
  std::uint64_t bulkBytes = 256ull << 20;
  int streams = 8;
  // The default is a quarter of the default bulkBytes.
  std::uint64_t streamBytes = 64ull << 20;
  int adbRuns = 10;
  // memoryAtRest opens this many idle agent links, then this many idle tunnels, and divides each
  // memory growth by it.
  int idle = 1000;
  // Passed to measureOpenings as the number of samples.
  int openings = 30;
  // 2700 s, armed as SIGALRM in main. --tiny lowers it to 240 s unless --time-limit came earlier.
  std::chrono::seconds timeLimit{45 * 60};
  std::set<std::string> only;  // path keys; empty: all
  // When this is empty, main creates a folder with mkdtemp and removes it after a run without
  // failures.
  std::string work;
  // The defaults are fixed at build time; --korvane, --relay, --fake-device, --nagle-shim and
  // --certs replace them.
  Programs programs{KORVANE_BENCH_KORVANE, KORVANE_BENCH_RELAY, KORVANE_BENCH_FAKE_DEVICE,
                    KORVANE_BENCH_NAGLE_SHIM, KORVANE_BENCH_CERTS};
};

// Printed to stdout for --help and to stderr after an unknown option.
void usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: korvane-bench [options]\n"
               "Measures Korvane's tunnel (korvane, korvane-relay, korvane) on loopback against the\n"
               "direct path, ssh -L, stunnel and a two-hop socat relay; prints medians and ratios.\n\n"
               "  --tiny            a quick pass with small counts: checks that every path works\n"
               "  --rounds N        rounds over all paths; figures are medians over rounds (3)\n"
               "  --bulk-mib N      bytes each way per bulk measurement, in MiB (256)\n"
               "  --idle N          idle agent links and idle tunnels for memory at rest (1000)\n"
               "  --only KEYS       comma-separated paths: direct,korvane,nagle,ssh,ssh-tty,stunnel,socat\n"
               "  --profile         record perf profiles of korvane's processes (needs perf)\n"
               "  --work DIR        keep everything in DIR (default: a temporary folder, removed\n"
               "                    after a successful run)\n"
               "  --keep            keep the temporary folder\n"
               "  --time-limit S    end the run after S seconds (2700; 240 with --tiny)\n"
               "  --korvane F, --relay F, --fake-device F, --nagle-shim F, --certs DIR\n"
               "                    the programs and test certificates (default: this build's)\n");
}

// Options are applied left to right, so later ones win. Because --tiny resets every count,
// --rounds, --bulk-mib or --idle must follow it to take effect. A missing value, a bad number or
// an unknown option prints a message and exits with status 2; --help exits with 0.
Settings parse(int argc, char** argv) {
  Settings s;
  bool limitGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances i past the consumed value, so the loop does not see that value as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "korvane-bench: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    // The whole text must parse and lie within [low, high]. "12x" leaves *end on 'x' and is
    // rejected, and an empty value is rejected explicitly because strtol would read it as 0.
    auto number = [&](long low, long high) -> long {
      const std::string v = value();
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n < low || n > high) {
        std::fprintf(stderr, "korvane-bench: %s: not a number from %ld to %ld: %s\n", arg.c_str(), low, high, v.c_str());
        std::exit(2);
      }
      return n;
    };
    if (arg == "--tiny") {
      s.tiny = true;
      s.rounds = 1;
      s.connects = 3;
      s.roundTrips = 30;
      s.bulkBytes = 4ull << 20;
      s.streamBytes = 512ull << 10;
      s.adbRuns = 1;
      s.idle = 16;
      s.openings = 2;
      // A --time-limit given earlier is kept; one given later simply overwrites the 240 s.
      if (!limitGiven) s.timeLimit = 240s;
    } else if (arg == "--rounds") s.rounds = static_cast<int>(number(1, 100));
    else if (arg == "--bulk-mib") {
      // The range 1..65536 keeps the shift small. For example, 100 gives 100 MiB bulk and 25 MiB
      // streams, while 2 gives 2 MiB bulk and streams raised to 1 MiB.
      s.bulkBytes = static_cast<std::uint64_t>(number(1, 65536)) << 20;
      s.streamBytes = std::max<std::uint64_t>(s.bulkBytes / 4, 1 << 20);
    } else if (arg == "--idle") s.idle = static_cast<int>(number(1, 20000));
    else if (arg == "--only") {
      const std::string list = value();
      std::size_t start = 0;
      // Splits on commas and drops empty items, so "ssh,,socat," yields {ssh, socat}.
      while (start <= list.size()) {
        auto comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start) s.only.insert(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (arg == "--profile") s.profile = true;
    else if (arg == "--work") s.work = value();
    else if (arg == "--keep") s.keep = true;
    else if (arg == "--time-limit") {
      s.timeLimit = std::chrono::seconds(number(10, 24 * 3600));
      limitGiven = true;
    } else if (arg == "--korvane") s.programs.korvane = value();
    else if (arg == "--relay") s.programs.relay = value();
    else if (arg == "--fake-device") s.programs.fakeDevice = value();
    else if (arg == "--nagle-shim") s.programs.nagleShim = value();
    else if (arg == "--certs") s.programs.certs = value();
    else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "korvane-bench: unknown option %s\n", arg.c_str());
      usage(stderr);
      std::exit(2);
    }
  }
  return s;
}

// ---- figures --------------------------------------------------------------------------------

double median(std::vector<double> v) {
  // Works on a copy, so the caller's order is untouched. An even count averages the two middle
  // values: {4,1,3,2} gives 2.5. No samples gives NAN, which fmt prints as "-".
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Nearest rank without interpolation: the index is p times the size, truncated and clamped to the
// last element. With 1000 samples and p = 0.99 this is the 991st smallest value; with 30 samples,
// index 29 is the largest.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One round's figures of one path; NAN where not measured.
struct Round {
  // bulk is twice the bytes over the summed up and down times, not the mean of the up and down
  // rates.
  double up = NAN, down = NAN, bulk = NAN;  // MB/s (10^6 bytes)
  double rtt = NAN, rtt99 = NAN;            // µs
  double connect = NAN;                     // µs
  double adb = NAN;                         // ms
  double parallel = NAN;                    // MB/s, all streams together
  // Only set when the path has carrier processes whose CPU time can be read.
  double cpuPerGiB = NAN;                   // CPU seconds of the path's processes per GiB moved
};

// Holds one path's results. A round that throws adds no entry, so rounds can be fewer than
// Settings::rounds while error keeps the latest failure.
struct Result {
  std::vector<Round> rounds;
  // Stays -1 until main sums VmHWM over the path's carriers after all rounds; a negative value
  // prints as "-".
  long peakKiB = -1;
  std::string error;

  // Median of one field over the rounds that measured it, skipping NAN entries. The field is
  // picked by member pointer, as in figure(&Round::rtt).
  double figure(double Round::*field) const {
    std::vector<double> v;
    for (const auto& r : rounds)
      if (!std::isnan(r.*field)) v.push_back(r.*field);
    return median(v);
  }
};

// Throughput is reported in decimal megabytes, while CPU cost is per binary gibibyte.
constexpr double kMB = 1e6;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// perf record of some processes while a phase runs, reported as text next to its data.
class Profile {
 public:
  // Does nothing unless profiling is on and there are pids. The pids are joined with commas for
  // perf's -p option. If perf is not found or Child::start returns a reason, data_ is cleared so
  // the destructor skips the report.
  Profile(const Settings& s, const Rig& rig, const std::vector<pid_t>& pids, const std::string& name) {
    if (!s.profile || pids.empty()) return;
    data_ = rig.file(name + ".perf");
    report_ = rig.file(name + ".txt");
    std::string list;
    for (pid_t p : pids) list += (list.empty() ? "" : ",") + std::to_string(p);
    const std::string perf = findProgram("perf");
    if (perf.empty() || !perf_.start({perf, "record", "-q", "-e", "cpu-clock", "-F", "1999", "-g", "-p", list, "-o", data_},
                                     {}, rig.file(name + ".perf.out"), rig.file(name + ".perf.err")).empty()) {
      data_.clear();
      return;
    }
    std::this_thread::sleep_for(300ms);  // perf attaches before the phase starts
  }
  // Runs when the enclosing phase block ends, so the recording covers just that block. SIGINT lets
  // perf finish its data file, and perf report then gets up to 120 s to turn it into text.
  ~Profile() {
    if (data_.empty()) return;
    perf_.stop(10s, SIGINT);
    std::string text;
    runToEnd({"perf", "report", "-i", data_, "--stdio", "--no-children", "--percent-limit", "0.7",
              "--sort", "comm,dso,sym", "-g", "none"},
             {}, &text, 120s);
    writeFile(report_, text);
    std::printf("  profile written: %s\n", report_.c_str());
  }

 private:
  Child perf_;
  std::string data_, report_;
};

// Measures one round in a fixed order: connects, round trips, bulk transfer, parallel streams,
// then adb devices, all through the path's ports. A figure that a phase cannot produce stays NAN.
// A failed adb listing throws PathError, which main records as the path's error for that round.
Round measure(const Settings& s, const Rig& rig, const Path& path, bool profile) {
  Round r;
  Limits limits;
  limits.io = std::chrono::seconds(s.tiny ? 30 : 60);
  limits.serial = rig.serial;

  // Connect to the first echoed byte: a fresh connection (and for Korvane two fresh links and
  // a tunnel) each time.
  {
    std::vector<double> samples;
    const auto deadline = Clock::now() + (s.tiny ? 10s : 30s);
    // Takes at most s.connects samples. Past the deadline, the loop continues only while no sample
    // exists yet, so even a slow path yields one figure.
    for (int i = 0; i < s.connects && (samples.empty() || Clock::now() < deadline); ++i)
      samples.push_back(connectToFirstEcho(path.echoPort, limits));
    r.connect = median(samples);
  }
  {
    Profile p(s, rig, profile ? path.carriers : std::vector<pid_t>{}, "profile-roundtrip");
    // The p50 and the p99 both come from this one sample set.
    const auto samples = roundTrips(path.echoPort, s.roundTrips, s.tiny ? 5000ms : 15000ms, 64, limits);
    r.rtt = median(samples);
    r.rtt99 = percentile(samples, 0.99);
  }
  {
    Connection c(path.echoPort, limits);
    c.upload(1 << 20);  // the tunnel is up and warm
    // The profile and the CPU reading start after the warm-up upload, so the 1 MiB that opens the
    // tunnel is not counted.
    Profile p(s, rig, profile ? path.carriers : std::vector<pid_t>{}, "profile-bulk");
    // CPU time of the carriers and all their living descendants, read before and after the timed
    // transfers.
    const double cpuBefore = cpuSeconds(path.carriers);
    const double up = c.upload(s.bulkBytes);
    const double down = c.download(s.bulkBytes);
    const double cpu = cpuSeconds(path.carriers) - cpuBefore;
    const double bytes = static_cast<double>(s.bulkBytes);
    // up and down are elapsed seconds. For example, 268435456 bytes (256 MiB) uploaded in 0.5 s
    // gives 536.9 MB/s.
    r.up = bytes / up / kMB;
    r.down = bytes / down / kMB;
    r.bulk = 2 * bytes / (up + down) / kMB;
    // Both directions count. For example, 3 CPU seconds over 2 × 256 MiB = 0.5 GiB gives 6 s per
    // GiB.
    if (!path.carriers.empty()) r.cpuPerGiB = cpu / (2 * bytes / kGiB);
  }
  r.parallel = parallelUpload(path.echoPort, s.streams, s.streamBytes, limits) / kMB;

  std::vector<double> adb;
  // HOME points at the rig's adb folder. Both adb variables are removed, so only -P selects the
  // server port and no outside serial selects a device.
  const EnvChanges adbEnv = {{"HOME", rig.adbHome}, {"ANDROID_ADB_SERVER_PORT", std::nullopt}, {"ANDROID_SERIAL", std::nullopt}};
  for (int i = 0; i < s.adbRuns; ++i) {
    std::string out;
    const auto start = Clock::now();
    // Each run is timed end to end, including process start. runToEnd kills it after 60 s.
    const int status = runToEnd({"adb", "-P", std::to_string(path.adbPort), "devices"}, adbEnv, &out, 60s);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A run passes only with exit status 0 and a "serial<TAB>device" line, so an offline or
    // unauthorized listing fails.
    if (status != 0 || out.find(rig.serial + "\tdevice") == std::string::npos)
      throw PathError("adb devices did not list the device (exit " + std::to_string(status) + "): " + out);
    adb.push_back(ms);
  }
  r.adb = median(adb);
  return r;
}

// ---- printing -------------------------------------------------------------------------------

std::string fmt(double v, const char* format) {
  if (std::isnan(v) || std::isinf(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// Prints one line per path in the given order. Skipped paths, and paths with no successful round,
// get a reason instead of figures. A path that has some rounds but failed later prints its medians
// plus a note.
void printTable(const std::vector<Path>& paths, const std::map<std::string, Result>& results) {
  std::printf("\n%-22s %9s %13s %9s %9s %10s %10s %9s %8s %9s\n", "path", "bulk", "up / down", "rtt p50",
              "rtt p99", "connect", "adb devs", "8 streams", "CPU s", "peak");
  std::printf("%-22s %9s %13s %9s %9s %10s %10s %9s %8s %9s\n", "", "MB/s", "MB/s", "us", "us", "p50 us",
              "ms", "MB/s", "per GiB", "MiB");
  for (const auto& path : paths) {
    if (!path.skipped.empty()) {
      std::printf("%-22s skipped: %s\n", path.name.c_str(), path.skipped.c_str());
      continue;
    }
    // main creates an entry for every path before any round, so at() finds one here.
    const Result& res = results.at(path.name);
    if (res.rounds.empty()) {
      std::printf("%-22s failed: %s\n", path.name.c_str(), res.error.c_str());
      continue;
    }
    const std::string upDown = fmt(res.figure(&Round::up), "%.0f") + " / " + fmt(res.figure(&Round::down), "%.0f");
    // The peak is kept in KiB and printed in MiB.
    std::printf("%-22s %9s %13s %9s %9s %10s %10s %9s %8s %9s\n", path.name.c_str(),
                fmt(res.figure(&Round::bulk), "%.0f").c_str(), upDown.c_str(),
                fmt(res.figure(&Round::rtt), "%.0f").c_str(), fmt(res.figure(&Round::rtt99), "%.0f").c_str(),
                fmt(res.figure(&Round::connect), "%.0f").c_str(), fmt(res.figure(&Round::adb), "%.1f").c_str(),
                fmt(res.figure(&Round::parallel), "%.0f").c_str(), fmt(res.figure(&Round::cpuPerGiB), "%.2f").c_str(),
                res.peakKiB < 0 ? "-" : fmt(res.peakKiB / 1024.0, "%.1f").c_str());
    if (!res.error.empty()) std::printf("%-22s   (a later round failed: %s)\n", "", res.error.c_str());
  }
}

// The figures users quoted, for comparisons whose path could not be run here.
const std::map<std::string, std::map<std::string, double>> kQuoted = {
    {"ssh -L, no tty", {{"bulk", 365}, {"rtt", 132}, {"connect", 582}, {"adb", 139.6}}},
    {"ssh -L, tty", {{"bulk", 417}, {"rtt", 132}, {"connect", 609}, {"adb", 11.2}}},
    {"stunnel, one TLS hop", {{"bulk", 476}, {"rtt", 146}, {"connect", 3100}, {"adb", 17.9}}},
    {"socat, two TLS hops", {{"bulk", 240}, {"rtt", 183}, {"connect", 19900}, {"adb", 46.7}}},
};

// quoted marks a value taken from kQuoted rather than measured, so printTargets can flag it.
struct Lookup {
  double value = NAN;
  bool quoted = false;
};

// The measured median comes first. Only when it is NAN (path not run, failed in every round, or
// field not measured) does the quoted figure for that field replace it, if one exists. kQuoted has
// no parallel, up or cpu entries, so those stay NAN. what must be a key of fields, or at() throws.
Lookup lookup(const std::map<std::string, Result>& results, const std::string& path, const std::string& what) {
  static const std::map<std::string, double Round::*> fields = {
      {"bulk", &Round::bulk}, {"rtt", &Round::rtt}, {"connect", &Round::connect}, {"adb", &Round::adb},
      {"parallel", &Round::parallel}, {"up", &Round::up}, {"cpu", &Round::cpuPerGiB}};
  Lookup l;
  if (auto it = results.find(path); it != results.end() && !it->second.rounds.empty())
    l.value = it->second.figure(fields.at(what));
  if (std::isnan(l.value)) {
    if (auto q = kQuoted.find(path); q != kQuoted.end() && q->second.count(what)) {
      l.value = q->second.at(what);
      l.quoted = true;
    }
  }
  return l;
}

// Prints nothing unless korvane has at least one round. Each ratio is korvane's median over the
// other path's: for bulk, 1.2 means 20% more throughput; for rtt, 1.2 means 20% slower. A missing
// figure gives NAN and prints as "-".
void printRatios(const std::vector<Path>& paths, const std::map<std::string, Result>& results) {
  const std::string k = "korvane";
  if (!results.count(k) || results.at(k).rounds.empty()) return;
  std::printf("\nKorvane / other path (bulk: higher is better; the others: lower is better)\n");
  std::printf("%-22s %7s %7s %9s %8s %8s %8s\n", "against", "bulk", "rtt", "connect", "adb", "CPU", "peak");
  const Result& kr = results.at(k);
  for (const auto& path : paths) {
    if (path.name == k || !path.skipped.empty() || !results.count(path.name) || results.at(path.name).rounds.empty())
      continue;
    const Result& o = results.at(path.name);
    auto ratio = [&](double Round::*f) { return kr.figure(f) / o.figure(f); };
    // Both sums must be positive. The -1 default, or a sum of 0 when no status could be read,
    // gives "-".
    const double peak = (kr.peakKiB > 0 && o.peakKiB > 0) ? double(kr.peakKiB) / double(o.peakKiB) : NAN;
    std::printf("%-22s %7s %7s %9s %8s %8s %8s\n", path.name.c_str(), fmt(ratio(&Round::bulk), "%.2f").c_str(),
                fmt(ratio(&Round::rtt), "%.2f").c_str(), fmt(ratio(&Round::connect), "%.2f").c_str(),
                fmt(ratio(&Round::adb), "%.2f").c_str(), fmt(ratio(&Round::cpuPerGiB), "%.2f").c_str(),
                fmt(peak, "%.2f").c_str());
  }
}

// ratio is korvane's figure over the other one. atLeast says whether limit is a floor or a
// ceiling. quoted says the other side came from kQuoted.
struct Target {
  std::string text;
  double ratio;
  double limit;
  bool atLeast;
  bool quoted;
};

// Each target goes through lookup, so a comparison path that was not run falls back to its quoted
// figure. A NAN ratio is reported as n/a rather than missed. The idle agent figure from
// memoryAtRest is checked on its own against 64 KiB.
void printTargets(const std::map<std::string, Result>& results, double idleAgentKiB) {
  const std::string k = "korvane";
  std::vector<Target> targets;
  auto add = [&](const std::string& text, const std::string& what, const std::string& other,
                 const std::string& otherWhat, double limit, bool atLeast) {
    const Lookup mine = lookup(results, k, what), theirs = lookup(results, other, otherWhat);
    targets.push_back({text, mine.value / theirs.value, limit, atLeast, theirs.quoted});
  };
  add("bulk >= 1.0 x ssh -L with a tty", "bulk", "ssh -L, tty", "bulk", 1.0, true);
  add("bulk >= 1.5 x socat, two TLS hops", "bulk", "socat, two TLS hops", "bulk", 1.5, true);
  {
    // Against the better of the two ssh rows.
    const Lookup a = lookup(results, "ssh -L, no tty", "rtt"), b = lookup(results, "ssh -L, tty", "rtt");
    // Uses whichever ssh figure exists, or the smaller one when both do. For example, 140 and 132
    // µs give 132, and korvane at 160 µs then yields 1.21, within 1.3.
    const double best = std::isnan(a.value) ? b.value : std::isnan(b.value) ? a.value : std::min(a.value, b.value);
    targets.push_back({"round trip p50 <= 1.3 x ssh -L", lookup(results, k, "rtt").value / best, 1.3, false,
                       a.quoted && b.quoted});
  }
  add("connect to first echo <= 1.0 x stunnel", "connect", "stunnel, one TLS hop", "connect", 1.0, false);
  add("adb devices <= 1.5 x direct", "adb", "direct TCP", "adb", 1.5, false);
  // Compares korvane with itself: all streams together over the one-connection upload. For
  // example, 900 against 500 MB/s gives 1.8, which is met.
  add("8 streams >= 1.5 x one stream", "parallel", k, "up", 1.5, true);
  std::printf("\nTargets\n");
  for (const auto& t : targets) {
    // A NAN ratio counts as not met, but the line below labels it n/a.
    const bool met = !std::isnan(t.ratio) && (t.atLeast ? t.ratio >= t.limit : t.ratio <= t.limit);
    std::printf("  %-7s %-40s %s x%s\n", std::isnan(t.ratio) ? "n/a" : met ? "met" : "MISSED", t.text.c_str(),
                fmt(t.ratio, "%.2f").c_str(), t.quoted ? " (against the quoted figure; path not run)" : "");
  }
  const bool met = !std::isnan(idleAgentKiB) && idleAgentKiB <= 64;
  std::printf("  %-7s %-40s %s KiB\n", std::isnan(idleAgentKiB) ? "n/a" : met ? "met" : "MISSED",
              "idle agent link at the relay <= 64 KiB", fmt(idleAgentKiB, "%.1f").c_str());
}

// ---- memory at rest ---------------------------------------------------------------------------

// Resident set once it has stopped moving (allocator and kernel settle for a moment).
long settledKiB(pid_t pid) {
  // Polls every 200 ms, up to ten times, and stops at the first unchanged reading. It waits at
  // most about 2 s and otherwise returns the latest reading.
  long last = residentKiB(pid);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(200ms);
    const long now = residentKiB(pid);
    if (now == last) break;
    last = now;
  }
  return last;
}

// error names the phase that failed; figures of phases not reached stay NAN.
struct AtRest {
  double agentKiB = NAN;  // relay, per idle agent link
  double tunnelConnectorKiB = NAN, tunnelSharerKiB = NAN, tunnelRelayKiB = NAN;  // per idle tunnel
  std::string error;
};

// Has two phases, each scored as settled resident memory after minus before, divided by s.idle.
// The first opens idle agent links to the relay alone. The second opens idle tunnels through the
// echo port and reads the relay, sharer and connector. A first-phase failure returns before the
// second starts. For example, a relay going from 20000 to 84000 KiB with 1000 links gives 64 KiB
// each.
AtRest memoryAtRest(const Settings& s, Rig& rig, const Path& path) {
  AtRest m;
  const int n = s.idle;
  {
    const long before = settledKiB(path.relay);
    IdleAgentLinks links;
    const std::string error =
        links.open("wss://127.0.0.1:" + std::to_string(path.relayPort), kIdleToken, n, 16, s.tiny ? 60s : 300s);
    if (!error.empty()) {
      m.error = "idle agent links: " + error;
      return m;
    }
    const long after = settledKiB(path.relay);
    m.agentKiB = double(after - before) / n;
    // Closed before the tunnel phase, which takes its own baseline afterwards.
    links.close();
  }
  {
    Limits limits;
    limits.io = 60s;
    limits.serial = rig.serial;
    // Baseline for the echo server's count, checked again after the clients close.
    const std::size_t echoBefore = rig.echo.openConnections();
    const long relayBefore = settledKiB(path.relay), sharerBefore = settledKiB(path.sharer),
               connectorBefore = settledKiB(path.connector);
    std::vector<std::unique_ptr<Connection>> tunnels;
    const auto deadline = Clock::now() + (s.tiny ? 60s : 600s);
    try {
      // In batches, each tunnel proven end to end by one echoed byte, so that the relay never
      // has more than a batch of client links waiting for the device's side.
      constexpr int kBatch = 32;
      // The deadline is checked only between batches, so a batch already started either completes
      // or throws.
      while (static_cast<int>(tunnels.size()) < n) {
        if (Clock::now() > deadline) throw PathError("idle tunnels took too long to open");
        const std::size_t first = tunnels.size();
        for (int i = 0; i < kBatch && static_cast<int>(tunnels.size()) < n; ++i) {
          tunnels.push_back(std::make_unique<Connection>(path.echoPort, limits));
          // Two bytes go out, but only one is read back below, and it must be '.'.
          tunnels.back()->sendAll("E.", 2);
        }
        for (std::size_t i = first; i < tunnels.size(); ++i) {
          char back = 0;
          tunnels[i]->receiveAll(&back, 1);
          if (back != '.') throw PathError("an idle tunnel echoed the wrong byte");
        }
      }
    } catch (const std::exception& e) {
      // Reports how many tunnels were opened so far; the vector is destroyed on return.
      m.error = std::string("idle tunnels: ") + e.what() + " (after " + std::to_string(tunnels.size()) + ")";
      return m;
    }
    // Taken while all n tunnels are still open, so each figure is the cost per idle tunnel in that
    // process.
    m.tunnelRelayKiB = double(settledKiB(path.relay) - relayBefore) / n;
    m.tunnelSharerKiB = double(settledKiB(path.sharer) - sharerBefore) / n;
    m.tunnelConnectorKiB = double(settledKiB(path.connector) - connectorBefore) / n;
    // Destroying the Connections closes the client ends; the echo server's count must then fall
    // back to its baseline within 60 s.
    tunnels.clear();
    // Every tunnel ends on the far side too.
    if (!waitUntil([&] { return rig.echo.openConnections() <= echoBefore; }, 60s))
      m.error = "idle tunnels: " + std::to_string(rig.echo.openConnections() - echoBefore) +
                " tunnels still open at the echo server a minute after their clients closed";
  }
  return m;
}

// An empty --only list selects every path. Keys that are not among the seven used in main match
// nothing.
bool wanted(const Settings& s, const std::string& key) { return s.only.empty() || s.only.count(key); }

}  // namespace

// The order of steps matters. Signal handlers and the alarm are set before any child starts, so a
// timeout or Ctrl-C kills every child group. Every path starts before any round, and each round
// visits each path once. Peaks are read after all rounds, and memory at rest runs last. The exit
// status is 1 if anything failed, else 0.
int main(int argc, char** argv) {
  Settings s = parse(argc, argv);
  installCleanup();
  ::alarm(static_cast<unsigned>(s.timeLimit.count()));
  // Every idle tunnel holds descriptors in several processes.
  rlimit files{};
  // Raises the soft descriptor limit to the hard one. A failure here is ignored, and the run
  // proceeds with the old limit.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  Rig rig;
  rig.programs = s.programs;
  bool temporary = false;
  if (s.work.empty()) {
    // mkdtemp replaces the XXXXXX in place, so afterwards pattern holds the created folder's name.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-bench.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("korvane-bench: mkdtemp");
      return 1;
    }
    s.work = pattern;
    temporary = true;
  } else {
    std::filesystem::create_directories(s.work);
  }
  rig.work = std::filesystem::absolute(s.work).string();

  std::printf("Korvane benchmark%s: loopback, %u cores, load %s at the start, %d round%s, medians\n",
              s.tiny ? " (tiny)" : "", std::thread::hardware_concurrency(), loadAverage().c_str(), s.rounds,
              s.rounds == 1 ? "" : "s");
  std::printf("bulk: %llu MiB up then down on one connection; 8 streams: %llu MiB each, uploaded together\n",
              static_cast<unsigned long long>(s.bulkBytes >> 20), static_cast<unsigned long long>(s.streamBytes >> 20));
  std::printf("work folder: %s\n", rig.work.c_str());
  std::fflush(stdout);

  // On setup failure, the folder is kept even when it is temporary.
  if (auto error = rig.setUp(); !error.empty()) {
    std::fprintf(stderr, "korvane-bench: %s\n(files kept in %s)\n", error.c_str(), rig.work.c_str());
    rig.tearDown();
    return 1;
  }

  // Every path is built even when --only excludes it. These keys are the --only names, while
  // results and printing use each Path's name.
  std::vector<std::pair<std::string, Path>> all;
  all.emplace_back("direct", directPath());
  all.emplace_back("korvane", korvanePath(false));
  all.emplace_back("nagle", korvanePath(true));
  all.emplace_back("ssh", sshPath(false));
  all.emplace_back("ssh-tty", sshPath(true));
  all.emplace_back("stunnel", stunnelPath());
  all.emplace_back("socat", socatPath());
  std::vector<Path> paths;
  for (auto& [key, path] : all)
    if (wanted(s, key)) paths.push_back(std::move(path));

  bool failed = false;
  std::map<std::string, Result> results;
  // Each path gets its Result entry here. A start failure, returned or thrown, stops that path and
  // marks the run failed. A path whose start sets skipped is reported and never measured.
  for (auto& path : paths) {
    Result& res = results[path.name];
    try {
      res.error = path.start(rig, path);
    } catch (const std::exception& e) {
      res.error = e.what();
    }
    if (!res.error.empty()) {
      std::fprintf(stderr, "korvane-bench: %s did not start: %s\n%s", path.name.c_str(), res.error.c_str(),
                   pathLogs(path).c_str());
      failed = true;
      path.stop();
    } else if (!path.skipped.empty()) {
      std::printf("%s: skipped (%s)\n", path.name.c_str(), path.skipped.c_str());
    }
  }

  for (int round = 0; round < s.rounds; ++round) {
    for (auto& path : paths) {
      Result& res = results[path.name];
      // Skips paths that never started. A path that already has rounds is tried again in later
      // rounds even after a failure.
      if (!path.skipped.empty() || (!res.error.empty() && res.rounds.empty())) continue;
      std::printf("round %d: %s ...\n", round + 1, path.name.c_str());
      std::fflush(stdout);
      try {
        // Profiling is requested only in the first round and only for the path named korvane.
        res.rounds.push_back(measure(s, rig, path, s.profile && round == 0 && path.name == "korvane"));
      } catch (const std::exception& e) {
        res.error = e.what();
        failed = true;
        std::fprintf(stderr, "korvane-bench: %s: %s\n%s", path.name.c_str(), e.what(), pathLogs(path).c_str());
      }
    }
  }
  // Read once after all rounds, from VmHWM, so this is the high-water mark over the whole run.
  for (auto& path : paths)
    if (path.skipped.empty() && !path.carriers.empty()) results[path.name].peakKiB = peakKiB(path.carriers);

  printTable(paths, results);
  printRatios(paths, results);

  // Memory at rest and the cost of an opening, on the korvane path.
  double idleAgentKiB = NAN;
  // Only the korvane path with at least one round gets these measurements. Without it,
  // idleAgentKiB stays NAN and that target prints n/a.
  for (auto& path : paths) {
    if (path.name != "korvane" || results[path.name].rounds.empty()) continue;
    // The links opened from here trust what korvane trusts: the usual roots and the test CA.
    ::setenv("SSL_CERT_FILE", rig.rootsFile.c_str(), 1);
    const AtRest m = memoryAtRest(s, rig, path);
    idleAgentKiB = m.agentKiB;
    std::printf("\nMemory at rest, %d of each (resident set added, KiB each)\n", s.idle);
    std::printf("  idle agent link, at the relay:       %s\n", fmt(m.agentKiB, "%.1f").c_str());
    std::printf("  idle tunnel, connecting korvane:     %s\n", fmt(m.tunnelConnectorKiB, "%.1f").c_str());
    std::printf("  idle tunnel, sharing korvane:        %s\n", fmt(m.tunnelSharerKiB, "%.1f").c_str());
    std::printf("  idle tunnel, relay (two links):      %s\n", fmt(m.tunnelRelayKiB, "%.1f").c_str());
    if (!m.error.empty()) {
      std::fprintf(stderr, "korvane-bench: %s\n", m.error.c_str());
      failed = true;
    }

    // An agent URL with deviceId bench-open and the rig's CA file; s.openings sets the number of
    // samples per median.
    const OpeningCosts c = measureOpenings(
        "wss://127.0.0.1:" + std::to_string(path.relayPort) + "/?role=agent&deviceId=bench-open&token=" + kIdleToken,
        readFile(rig.caFile), s.openings);
    std::printf("\nOne link opening (TCP, TLS, WebSocket) against the relay, medians of %d, us\n", s.openings);
    std::printf("  loading the %zu system roots, as every opening does:  %s\n", c.rootCount,
                fmt(median(c.loadRoots), "%.0f").c_str());
    std::printf("  a TLS context trusting them:                          %s\n", fmt(median(c.buildStore), "%.0f").c_str());
    std::printf("  whole opening, roots loaded for it:                   %s\n", fmt(median(c.openFresh), "%.0f").c_str());
    std::printf("  whole opening, roots read once beforehand:            %s\n", fmt(median(c.openCached), "%.0f").c_str());
    std::printf("  whole opening, trusting only the relay's CA:          %s\n", fmt(median(c.openOneRoot), "%.0f").c_str());
    if (!c.error.empty()) {
      std::fprintf(stderr, "korvane-bench: link openings: %s\n", c.error.c_str());
      failed = true;
    }
  }
  printTargets(results, idleAgentKiB);
  std::printf("\nload %s at the end\n", loadAverage().c_str());

  // Paths are stopped before rig.tearDown.
  for (auto& path : paths) path.stop();
  rig.tearDown();
  // The folder is removed only when it is temporary, nothing failed and --keep was not given.
  // Removal errors go into ec and are ignored.
  if (failed || s.keep || !temporary) {
    std::printf("files kept in %s\n", rig.work.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(rig.work, ec);
  }
  return failed ? 1 : 0;
}
