// Starts the catalogue fixture server (tests/fixture) for a test and stops it.
//
//   auto server = tabrix::testing::FixtureServer::Start({.flags = {"--drop=tables:2"}});
//   ASSERT_TRUE(server.ok()) << server.error().text;
//   ... connect to 127.0.0.1:server->port() as root/tessel ...
//   EXPECT_TRUE(server->waitForLog("execute stmt=1 [\"retail\"]"));
//
// The server runs with its standard input on a pipe that this process holds, so it
// also stops when the test process dies. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "built_program.h"
#include "internal/error.h"

extern char** environ;

namespace tabrix::testing {

struct FixtureServerOptions {
  std::string binary = CATALOGUE_SERVER_BIN;
  std::string dataFile = TABRIX_TESTDATA "/catalogue.txt";
  std::string user = "root";
  std::string password = "tessel";
  // Further server flags, e.g. "--null=tables:distributed", "--clear-text-switch".
  std::vector<std::string> flags;
  std::chrono::milliseconds startTimeout{10000};
};

class FixtureServer {
 public:
  // Starts the server on a free port and waits for it to listen. The error
  // carries what the server wrote on standard error.
  static Result<FixtureServer> Start(FixtureServerOptions options = {}) {
    FixtureServer server;
    char dirTemplate[] = "/tmp/catalogue_server.XXXXXX";
    if (!::mkdtemp(dirTemplate)) return systemError("mkdtemp");
    server.dir_ = dirTemplate;
    server.logPath_ = server.dir_ + "/statements.log";
    const std::string stderrPath = server.dir_ + "/stderr.log";

    std::vector<std::string> args{options.binary,
                                  "--port=0",
                                  "--data=" + options.dataFile,
                                  "--user=" + options.user,
                                  "--password=" + options.password,
                                  "--log=" + server.logPath_};
    args.insert(args.end(), options.flags.begin(), options.flags.end());
    tessel::test::Exec exec = tessel::test::execOf(options.binary, std::move(args));
    std::vector<char*> argv;
    for (auto& a : exec.argv) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return systemError("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return systemError("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, exec.path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return Error{"cannot start " + options.binary + ": " + std::strerror(spawned)};
    }
    server.pid_ = pid;
    server.stdin_ = in[1];

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
    bool eof = false;
    while (line.find('\n') == std::string::npos && !eof) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) line.append(buffer, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR)) eof = true;
    }
    ::close(out[0]);
    const size_t newline = line.find('\n');
    if (newline != std::string::npos) server.port_ = std::atoi(line.substr(0, newline).c_str());
    if (server.port_ <= 0) {
      (void)server.stop(std::chrono::milliseconds(2000));
      return Error{"catalogue_server did not start: " + readFile(stderrPath)};
    }
    return server;
  }

  FixtureServer(FixtureServer&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)),
        stdin_(std::exchange(o.stdin_, -1)),
        port_(o.port_),
        dir_(std::exchange(o.dir_, {})),
        logPath_(std::move(o.logPath_)) {}
  FixtureServer& operator=(FixtureServer&&) = delete;
  FixtureServer(const FixtureServer&) = delete;
  ~FixtureServer() {
    (void)stop();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& logPath() const { return logPath_; }

  // The statement log as written so far.
  std::string log() const { return readFile(logPath_); }

  // Waits until the log holds `text` (the server writes a line as it receives
  // the command, but a test may look before a late line lands).
  bool waitForLog(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (log().find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Closes the server's standard input, which asks it to stop.
  void closeStdin() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
  }

  // Stops the server with SIGTERM (SIGKILL if it has not ended within
  // `timeout`) and returns its exit status; 0 once it has already been stopped.
  Result<int> stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    return wait(timeout);
  }

  // Waits for the server to end by itself (after closeStdin, say); kills it when
  // it has not within `timeout`, and then reports that as an error.
  Result<int> wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    if (pid_ <= 0) return 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) {
        pid_ = -1;
        return systemError("waitpid");
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        closeStdin();
        return Error{"catalogue_server did not stop in time and was killed"};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    closeStdin();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return Error{"catalogue_server ended by signal " + std::to_string(WTERMSIG(status))};
  }

 private:
  FixtureServer() = default;

  static Error systemError(std::string_view what) {
    return Error{std::string(what) + ": " + std::strerror(errno)};
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string dir_;
  std::string logPath_;
};

}  // namespace tabrix::testing
