// loader_bench: loads a generated catalogue of many tables with tabrix from the
// fixture server (a delay on every response stands for the network), then
// replays the very statements tabrix sent, in the same order, with a minimal
// client on one connection. Prints both wall times, their ratio, the statement,
// prepare and connection counts of each from the server's log, and tabrix's
// peak resident memory. Rounds alternate between the two.
//
//   loader_bench [--tables=N] [--delay=MS] [--rounds=N]
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue_gen.h"
#include "replay_client.h"
#include "statement_log.h"
#include "tests/fixture_server.h"

extern char** environ;

namespace tabrix::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct ProcessRun {
  // The exit code, or -1 when the child ended by a signal.
  int status = -1;
  double seconds = 0;
  long maxRssKiB = 0;
  double cpuSeconds = 0;  // user and system
};

// Runs tabrix with its outputs in files; wait4 gives its peak resident memory.
Result<ProcessRun> runTabrix(const std::vector<std::string>& args, const std::string& outPath,
                             const std::string& errPath) {
  // argv will point into these strings, so the vector must be complete before the first pointer is
  // taken and must live until posix_spawn returns.
  std::vector<std::string> store{TABRIX_BIN};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both files are truncated, so a later round never reads what an earlier one wrote.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The time runs from before the spawn until the child is reaped, so process start and exit count
  // as part of the load.
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, TABRIX_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so that is what the message shows.
  if (rc != 0) return Error{fmt::format("cannot start {}: {}", TABRIX_BIN, rc)};
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child; RUSAGE_CHILDREN would mix in other children already
  // waited for.
  if (wait4(pid, &status, 0, &usage) != pid) return Error{"wait4 failed"};
  ProcessRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Linux gives ru_maxrss in KiB.
  run.maxRssKiB = usage.ru_maxrss;
  // Whole seconds and microseconds are summed apart: 1 s 700000 us of user time and 0 s 600000 us
  // of system time make 1 + 1.3 = 2.3.
  run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

// A file that cannot be opened reads as an empty string, which tabrixRound then sees as a report
// of no tables.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int count(std::string_view text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// What one client has gathered over the rounds: seconds grows by one entry a round, while counts
// holds the latest round only. best and median need at least one entry, which main ensures by
// raising rounds to 1 or more.
struct Side {
  LogCounts counts;
  std::vector<double> seconds;
  double cpuSeconds = 0;  // of the fastest round
  long maxRssKiB = 0;

  double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
  double median() const {
    // Sorts a copy, because join prints seconds in the order of the rounds. For 1.2, 1.0 and 1.5
    // the median is 1.2; for 1.0 and 1.4 it is the mean, also 1.2.
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
};

// One load of the database by tabrix; the statements it sent come back in *sent.
Status tabrixRound(const std::string& dir, const std::string& dataFile,
                   const std::vector<std::string>& flags, int tables, Side& side,
                   std::vector<LoggedStatement>* sent) {
  // Each round has a server of its own, so the two clients' counts do not mix.
  auto server = testing::FixtureServer::Start({.dataFile = dataFile, .flags = flags});
  if (!server) return server.error();
  auto run =
      runTabrix({"-H", "127.0.0.1", "-p", std::to_string(server->port()), "-P", "tessel", "bench"},
                dir + "/report.txt", dir + "/stderr.txt");
  if (!run) return run.error();
  const std::string report = readFile(dir + "/report.txt");
  // An exit status of 0 is not enough: the report must also hold one "Table: " for each generated
  // table, so a load that skipped some fails the round instead of looking fast.
  if (run->status != 0 || count(report, "Table: ") != tables) {
    return Error{fmt::format("tabrix failed (status {}, {} tables): {}", run->status,
                             count(report, "Table: "), readFile(dir + "/stderr.txt"))};
  }
  (void)server->stop();
  // Read after the stop, when the server can add nothing more.
  const std::string log = server->log();
  side.counts = countLog(log);
  // Must come before the push_back, so that best() covers the earlier rounds only; the empty test
  // keeps best() off an empty list. With rounds of 1.30, 1.10 and 1.20 s the CPU time of the
  // second one stays.
  if (side.seconds.empty() || run->seconds < side.best()) side.cpuSeconds = run->cpuSeconds;
  side.seconds.push_back(run->seconds);
  side.maxRssKiB = std::max(side.maxRssKiB, run->maxRssKiB);
  if (sent) *sent = loggedStatements(log);
  return {};
}

// CPU time of the whole benchmark process. The replay runs inside it, so replayRound takes the
// difference of two readings, where tabrix, a child, is measured by wait4.
double cpuSecondsOfSelf() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The same statements through the minimal client on one connection.
Status replayRound(const std::string& dataFile, const std::vector<std::string>& flags,
                   const std::vector<LoggedStatement>& statements, Side& side) {
  auto server = testing::FixtureServer::Start({.dataFile = dataFile, .flags = flags});
  if (!server) return server.error();
  const double cpuBefore = cpuSecondsOfSelf();
  const auto start = Clock::now();
  // The connection is opened and closed inside this call, so both are part of the measured time.
  Result<long> rows = replay({"127.0.0.1", server->port(), "root", "tessel"}, statements);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSecondsOfSelf() - cpuBefore;
  if (!rows) return Error{"replay failed: " + rows.error().text};
  (void)server->stop();
  side.counts = countLog(server->log());
  if (side.seconds.empty() || seconds < side.best()) side.cpuSeconds = cpu;
  side.seconds.push_back(seconds);
  return {};
}

std::string join(const std::vector<double>& v) {
  std::string out;
  for (double d : v) out += fmt::format("{}{:.3f}", out.empty() ? "" : " ", d);
  return out;
}

int run(int tables, int delayMs, int rounds) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dirName[] = "/tmp/loader_bench.XXXXXX";
  if (!mkdtemp(dirName)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dirName;
  // Removes the directory on every return below, failures included. The error_code overload
  // reports a failed removal there instead of throwing from the destructor.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{dir};
  const std::string dataFile = dir + "/catalogue.txt";
  // The temporary stream closes at the end of this statement, so the file is fully written before
  // the first server opens it.
  std::ofstream(dataFile, std::ios::binary) << generateCatalogue("bench", tables);
  const std::vector<std::string> flags{fmt::format("--delay={}", delayMs)};

  // Rounds alternate between the two clients so that both see the same load of
  // the machine.
  Side tabrix, replayed;
  // Filled by tabrix in round 0 and replayed in every round, which is why tabrix has to go first.
  std::vector<LoggedStatement> statements;
  for (int round = 0; round < rounds; ++round) {
    Status s =
        tabrixRound(dir, dataFile, flags, tables, tabrix, round == 0 ? &statements : nullptr);
    if (s) s = replayRound(dataFile, flags, statements, replayed);
    // A failure in either client ends the whole benchmark with status 1, without a table of the
    // rounds that succeeded.
    if (!s) {
      fmt::print(stderr, "{}\n", s.error().text);
      return 1;
    }
  }

  fmt::print("catalogue: {} tables, {} ms delay per response, {} rounds\n", tables, delayMs,
             rounds);
  fmt::print("{:<8} {:>10} {:>9} {:>12} {:>10} {:>8}  {}\n", "client", "statements", "prepares",
             "connections", "median s", "cpu s", "all rounds");
  for (const auto& [name, side] : {std::pair<const char*, const Side&>{"tabrix", tabrix},
                                   std::pair<const char*, const Side&>{"replay", replayed}}) {
    fmt::print("{:<8} {:>10} {:>9} {:>12} {:>10.3f} {:>8.3f}  {}\n", name, side.counts.statements,
               side.counts.prepares, side.counts.connections, side.median(), side.cpuSeconds,
               join(side.seconds));
  }
  // On a shared machine single rounds stray; the median ratio is the steadier figure.
  const double ratio = tabrix.median() / replayed.median();
  // The verdict rests on the medians alone: 1.15 s against 1.00 s gives 1.150 and "met", whatever
  // the best rounds say.
  fmt::print(
      "ratio tabrix/replay: {:.3f} of the medians, {:.3f} of the best rounds "
      "(target 1.2, aim 1.05): {}\n",
      ratio, tabrix.best() / replayed.best(), ratio <= 1.2 ? "met" : "MISSED");
  // The largest peak of all rounds, turned from KiB to MiB: 60000 KiB is 58.6 MiB and meets the
  // target. A missed target is only printed; the exit status stays 0.
  const double rssMiB = static_cast<double>(tabrix.maxRssKiB) / 1024;
  fmt::print("tabrix peak resident memory: {:.1f} MiB (target 64 MiB): {}\n", rssMiB,
             rssMiB < 64 ? "met" : "MISSED");
  return 0;
}

}  // namespace
}  // namespace tabrix::bench

int main(int argc, char** argv) {
  int tables = 2000;
  int delayMs = 1;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--tables=")) {
      // The offset is the length of the flag with its equals sign. atoi turns text that is no
      // number into 0, so "--tables=x" asks for a catalogue without tables.
      tables = std::atoi(argv[i] + 9);
    } else if (a.starts_with("--delay=")) {
      delayMs = std::atoi(argv[i] + 8);
    } else if (a.starts_with("--rounds=")) {
      // At least one round, since the medians and best times cannot be taken from none.
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      std::fprintf(stderr, "usage: loader_bench [--tables=N] [--delay=MS] [--rounds=N]\n");
      return 2;
    }
  }
  return tabrix::bench::run(tables, delayMs, rounds);
}
