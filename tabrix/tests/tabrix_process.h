// Runs the built tabrix binary for a test and collects its exit status and both
// outputs. Every run is bounded: a run past its time limit is killed by its pid.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "built_program.h"

extern char** environ;

namespace tabrix::testing {

struct TabrixRun {
  int status = -1;  // exit status; -1 when killed, not started or not read to the end
  std::string out, err;
};

// Runs the binary with exactly this argument vector, the program's own name
// included (so an empty one starts it without even a name).
inline TabrixRun RunTabrixArgv(std::vector<std::string> argvStore,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  TabrixRun run;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return run;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  tessel::test::Exec exec = tessel::test::execOf(TABRIX_BIN, std::move(argvStore));
  std::vector<char*> argv;
  for (auto& a : exec.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exec.path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ADD_FAILURE() << "cannot start " << TABRIX_BIN << ": " << std::strerror(rc);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  // Set when the outputs cannot be had whole: the child is killed, the run fails.
  bool abandoned = false;
  for (int open = 2; open > 0 && !abandoned;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "tabrix did not finish within " << timeout.count() << " ms";
      abandoned = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll: " << std::strerror(errno);
      abandoned = true;
      break;
    }
    for (int i = 0; i < 2 && !abandoned; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n;
      do {
        n = ::read(fds[i].fd, buf, sizeof buf);
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        ADD_FAILURE() << "reading tabrix's " << (i == 0 ? "output" : "error output") << ": "
                      << std::strerror(errno);
        abandoned = true;
      }
    }
  }
  if (abandoned) ::kill(pid, SIGKILL);
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int wstatus = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &wstatus, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    ADD_FAILURE() << "waitpid: " << std::strerror(errno);
    return run;
  }
  if (!abandoned && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  return run;
}

// Runs the binary with these arguments after its name.
inline TabrixRun RunTabrixBinary(const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::vector<std::string> argv{TABRIX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTabrixArgv(std::move(argv), timeout);
}

}  // namespace tabrix::testing
