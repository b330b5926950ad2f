// loader_bench: loads a generated catalogue of many tables with tabrix from the
// fixture server (a delay on every response stands for the network), then
// replays the very statements tabrix sent, in the same order, with a minimal
// client on one connection. Prints both wall times, their ratio, the statement,
// prepare and connection counts of each from the server's log, and tabrix's
// peak resident memory.
//
//   loader_bench [--tables=N] [--delay=MS]
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  int status = -1;
  double seconds = 0;
  long maxRssKiB = 0;
};

// Runs tabrix with its outputs in files; wait4 gives its peak resident memory.
Result<ProcessRun> runTabrix(const std::vector<std::string>& args, const std::string& outPath,
                             const std::string& errPath) {
  std::vector<std::string> store{TABRIX_BIN};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, TABRIX_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error{fmt::format("cannot start {}: {}", TABRIX_BIN, rc)};
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return Error{"wait4 failed"};
  ProcessRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.maxRssKiB = usage.ru_maxrss;
  return run;
}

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

int run(int tables, int delayMs) {
  char dirName[] = "/tmp/loader_bench.XXXXXX";
  if (!mkdtemp(dirName)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dirName;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{dir};
  const std::string dataFile = dir + "/catalogue.txt";
  std::ofstream(dataFile, std::ios::binary) << generateCatalogue("bench", tables);
  const std::vector<std::string> flags{fmt::format("--delay={}", delayMs)};

  // tabrix.
  auto tabrixServer = testing::FixtureServer::Start({.dataFile = dataFile, .flags = flags});
  if (!tabrixServer) {
    fmt::print(stderr, "{}\n", tabrixServer.error().text);
    return 1;
  }
  auto tabrix = runTabrix(
      {"-H", "127.0.0.1", "-p", std::to_string(tabrixServer->port()), "-P", "tessel", "bench"},
      dir + "/report.txt", dir + "/stderr.txt");
  if (!tabrix) {
    fmt::print(stderr, "{}\n", tabrix.error().text);
    return 1;
  }
  const std::string report = readFile(dir + "/report.txt");
  if (tabrix->status != 0 || count(report, "Table: ") != tables) {
    fmt::print(stderr, "tabrix failed (status {}, {} tables): {}\n", tabrix->status,
               count(report, "Table: "), readFile(dir + "/stderr.txt"));
    return 1;
  }
  (void)tabrixServer->stop();
  const std::string tabrixLog = tabrixServer->log();
  const LogCounts tabrixCounts = countLog(tabrixLog);
  const std::vector<LoggedStatement> statements = loggedStatements(tabrixLog);

  // The replay of the same statements.
  auto replayServer = testing::FixtureServer::Start({.dataFile = dataFile, .flags = flags});
  if (!replayServer) {
    fmt::print(stderr, "{}\n", replayServer.error().text);
    return 1;
  }
  const auto start = Clock::now();
  Result<long> rows = replay({"127.0.0.1", replayServer->port(), "root", "tessel"}, statements);
  const double replaySeconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!rows) {
    fmt::print(stderr, "replay failed: {}\n", rows.error().text);
    return 1;
  }
  (void)replayServer->stop();
  const LogCounts replayCounts = countLog(replayServer->log());

  fmt::print("catalogue: {} tables, {} ms delay per response\n", tables, delayMs);
  fmt::print("{:<8} {:>10} {:>9} {:>12} {:>10}\n", "client", "statements", "prepares",
             "connections", "wall s");
  fmt::print("{:<8} {:>10} {:>9} {:>12} {:>10.3f}\n", "tabrix", tabrixCounts.statements,
             tabrixCounts.prepares, tabrixCounts.connections, tabrix->seconds);
  fmt::print("{:<8} {:>10} {:>9} {:>12} {:>10.3f}\n", "replay", replayCounts.statements,
             replayCounts.prepares, replayCounts.connections, replaySeconds);
  const double ratio = tabrix->seconds / replaySeconds;
  fmt::print("ratio tabrix/replay: {:.3f} (target 1.2, aim 1.05): {}\n", ratio,
             ratio <= 1.2 ? "met" : "MISSED");
  const double rssMiB = static_cast<double>(tabrix->maxRssKiB) / 1024;
  fmt::print("tabrix peak resident memory: {:.1f} MiB (target 64 MiB): {}\n", rssMiB,
             rssMiB < 64 ? "met" : "MISSED");
  return 0;
}

}  // namespace
}  // namespace tabrix::bench

int main(int argc, char** argv) {
  int tables = 2000;
  int delayMs = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--tables=")) {
      tables = std::atoi(argv[i] + 9);
    } else if (a.starts_with("--delay=")) {
      delayMs = std::atoi(argv[i] + 8);
    } else {
      std::fprintf(stderr, "usage: loader_bench [--tables=N] [--delay=MS]\n");
      return 2;
    }
  }
  return tabrix::bench::run(tables, delayMs);
}
