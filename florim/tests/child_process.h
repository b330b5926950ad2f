// Child processes for tests and benchmarks: started with their standard streams on
// pipes, read with deadlines, and stopped by their own pid only. ChildProcess talks to
// a live child; run() runs one to completion with its output captured.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "built_program.h"

extern char** environ;

namespace florim::test {

// A file descriptor, closed when this goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends of a close-on-exec pipe; a failed pipe2 leaves both empty.
struct Pipe {
  Fd read, write;
  static std::optional<Pipe> open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{Fd(fds[0]), Fd(fds[1])};
  }
};

// Where a child's standard error goes.
enum class Stderr { inherit, discard, toStdout, pipe };

// A started child: its pid and the parent's ends of the pipes that were asked for.
struct Spawned {
  pid_t pid = -1;
  Fd in, out, err;
  std::string error;  // why it could not start, when pid is -1
};

// Starts argv[0] (a path, or a name looked up in PATH) with its standard output on a
// pipe, its standard input on a pipe or /dev/null, and its standard error as asked.
inline Spawned spawn(const std::vector<std::string>& argv, bool stdinPipe, Stderr err) {
  Spawned s;
  if (argv.empty()) {
    s.error = "nothing to run";
    return s;
  }
  std::optional<Pipe> in, out, errPipe;
  if (stdinPipe && !(in = Pipe::open())) s.error = "pipe: ";
  if (s.error.empty() && !(out = Pipe::open())) s.error = "pipe: ";
  if (s.error.empty() && err == Stderr::pipe && !(errPipe = Pipe::open())) s.error = "pipe: ";
  if (!s.error.empty()) {
    s.error += std::strerror(errno);
    return s;  // the pipes made so far close here
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> destroy(
      &actions, posix_spawn_file_actions_destroy);
  if (in)
    posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  if (err == Stderr::discard)
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (err == Stderr::toStdout) posix_spawn_file_actions_adddup2(&actions, out->write.get(), 2);
  if (errPipe) posix_spawn_file_actions_adddup2(&actions, errPipe->write.get(), 2);

  const tessel::test::Exec exec = tessel::test::execOf(argv[0], argv);
  std::vector<char*> args;
  for (const std::string& a : exec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc =
      ::posix_spawnp(&s.pid, exec.path.c_str(), &actions, nullptr, args.data(), environ);
  if (rc != 0) {
    s.pid = -1;
    s.error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return s;
  }
  // The child's ends close here, so that its exit ends our reads.
  if (in) s.in = std::move(in->write);
  s.out = std::move(out->read);
  if (errPipe) s.err = std::move(errPipe->read);
  return s;
}

enum class ReadResult { data, end, error };

// Appends what one read of `fd` gives to `sink`. A read interrupted by a signal is
// retried: taken as the end, it would cut the output short.
inline ReadResult readInto(int fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      return ReadResult::data;
    }
    if (n == 0) return ReadResult::end;
    if (errno != EINTR) return ReadResult::error;
  }
}

// The fields of /proc/PID/stat from the third (the state) on; empty when it cannot be
// read. fields[n] is field n + 3 of proc(5).
inline std::vector<std::string> procStatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::vector<std::string> fields;
  if (!std::getline(in, stat)) return fields;
  // The fields after the command name, which may hold anything but ends at the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::size_t at = close + 2;
  while (at < stat.size()) {
    std::size_t end = stat.find(' ', at);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

// The CPU time, user and system, that all threads of the running process `pid` have
// used so far, from /proc; nullopt when it cannot be read.
inline std::optional<std::chrono::milliseconds> cpuTimeOf(pid_t pid) {
  const std::vector<std::string> fields = procStatFields(pid);
  // utime and stime are fields 14 and 15 of the line.
  if (fields.size() < 13) return std::nullopt;
  const long ticks = std::stol(fields[11]) + std::stol(fields[12]);
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The minor page faults of all threads of the running process `pid` so far (field 10),
// or nullopt.
inline std::optional<long> minorFaultsOf(pid_t pid) {
  const std::vector<std::string> fields = procStatFields(pid);
  if (fields.size() < 8) return std::nullopt;
  return std::stol(fields[7]);
}

inline std::chrono::milliseconds cpuTimeIn(const rusage& r) {
  const auto ms = [](const timeval& t) {
    return std::chrono::milliseconds(t.tv_sec * 1000 + t.tv_usec / 1000);
  };
  return ms(r.ru_utime) + ms(r.ru_stime);
}

// Reaps `pid`, waiting for it; the exit status, or 128 + signal.
inline int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ChildProcess {
 public:
  using Stderr = test::Stderr;

  // Starts argv[0] with its standard input and output on pipes. Returns nullptr if
  // the program could not be started, or when asked for a standard error pipe, which
  // nothing here would read.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                             Stderr err = Stderr::inherit) {
    if (err == Stderr::pipe) return nullptr;
    Spawned s = spawn(argv, true, err);
    if (s.pid < 0) return nullptr;
    return std::make_unique<ChildProcess>(Key{}, s.pid, std::move(s.in), std::move(s.out));
  }

  // Kills the child if it still runs, and reaps it.
  ~ChildProcess() {
    closeStdin();
    if (!status_) {
      ::kill(pid_, SIGKILL);
      reap(pid_);
    }
  }

  pid_t pid() const { return pid_; }

  bool write(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(stdin_.get(), text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void closeStdin() { stdin_.reset(); }

  // The next line of standard output without its newline; nullopt at end of output,
  // on a read error, or when the time is up.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Everything the child writes until it closes its output, or until the time is up.
  std::string readAll(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fill(deadline)) {
    }
    return std::exchange(buffered_, {});
  }

  // The exit status, or nullopt if the child has not ended within the time (or was
  // ended by a signal).
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      pid_t r = ::wait4(pid_, &st, WNOHANG, &usage_);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  void signal(int sig) {
    if (!status_) ::kill(pid_, sig);
  }

  // The CPU time the child has used, all its threads: so far while it runs, in all
  // once wait() has seen it end.
  std::optional<std::chrono::milliseconds> cpuTime() const {
    if (status_) return cpuTimeIn(usage_);
    return cpuTimeOf(pid_);
  }

  // Why reading the child's output stopped before its end, if it did.
  const std::string& readError() const { return readError_; }

 private:
  struct Key {};

 public:
  ChildProcess(Key, pid_t pid, Fd in, Fd out)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

 private:
  // Reads what is there before the deadline; false at end of output, on an error, or
  // at the deadline.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (stdout_.get() < 0) return false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{stdout_.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return stop(std::string("poll: ") + std::strerror(errno));
      if (r == 0) return false;
      switch (readInto(stdout_.get(), buffered_)) {
        case ReadResult::data:
          return true;
        case ReadResult::end:
          stdout_.reset();
          return false;
        case ReadResult::error:
          return stop(std::string("read: ") + std::strerror(errno));
      }
    }
  }

  bool stop(std::string why) {
    readError_ = std::move(why);
    stdout_.reset();
    return false;
  }

  pid_t pid_;
  Fd stdin_;
  Fd stdout_;
  std::string buffered_;
  std::string readError_;
  std::optional<int> status_;
  rusage usage_{};
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal; -1 when it did not run
  std::string out, err;
  bool killed = false;
  std::string error;  // what went wrong in starting or reading the child, if anything
};

using Enough = std::function<bool(const std::string& out, const std::string& err)>;

// Runs argv with its standard input on /dev/null and its output and error captured,
// until it exits, until what it wrote is `enough` for the test, or until `limit`. A
// child still running then is killed by its pid. A poll or read error ends the wait
// with the child killed and the error in `error`.
inline RunResult run(const std::vector<std::string>& argv, const Enough& enough = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  RunResult r;
  Spawned child = spawn(argv, false, Stderr::pipe);
  if (child.pid < 0) {
    r.error = child.error;
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Fd* ends[2] = {&child.out, &child.err};
  std::string* sinks[2] = {&r.out, &r.err};
  pollfd fds[2] = {{child.out.get(), POLLIN, 0}, {child.err.get(), POLLIN, 0}};
  int open = 2;
  while (open > 0 && r.error.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!r.killed && (left.count() <= 0 || (enough && enough(r.out, r.err)))) {
      ::kill(child.pid, SIGKILL);
      r.killed = true;
    }
    // Once killed, the pipes reach their end at once.
    const int ready =
        ::poll(fds, 2, r.killed ? 1000 : static_cast<int>(std::max<int64_t>(left.count(), 1)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      r.error = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (ready == 0) {
      if (r.killed) break;
      continue;
    }
    for (int i = 0; i < 2 && r.error.empty(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      switch (readInto(fds[i].fd, *sinks[i])) {
        case ReadResult::data:
          break;
        case ReadResult::end:
          ends[i]->reset();
          fds[i].fd = -1;
          --open;
          break;
        case ReadResult::error:
          r.error = std::string("read: ") + std::strerror(errno);
          break;
      }
    }
  }
  if (!r.error.empty() && !r.killed) {
    ::kill(child.pid, SIGKILL);
    r.killed = true;
  }
  r.status = reap(child.pid);
  return r;
}

// Counts the lines of `s`.
inline std::size_t lineCount(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace florim::test
