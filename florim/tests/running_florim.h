// The built florim as a child process whose log lines, in JSON on standard output, are
// read as they come: the end-to-end tests wait for a line, signal, and read to the end.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "log_capture.h"

namespace florim::test {

class RunningFlorim {
 public:
  // Starts FLORIM_BIN with the JSON log form on standard output at `level`, then `args`.
  RunningFlorim(const std::string& level, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {FLORIM_BIN, "--log.level=" + level,
                                     "--log.format=logger:stdout?json=true"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = ChildProcess::start(argv, ChildProcess::Stderr::discard);
  }
  bool started() const { return process_ != nullptr; }
  pid_t pid() const { return process_->pid(); }

  // Reads lines until one whose message, or which itself, starts with `prefix`; that
  // message or line, or nullopt when the output ends or the time is up first.
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::optional<std::string> line = process_->readLine(left);
      if (!line) return std::nullopt;
      if (line->starts_with(prefix)) return line;  // a line not of the logger's
      for (const LogLine& l : parseLogLines(*line)) {
        lines_.push_back(l);
        if (l.msg.starts_with(prefix)) return l.msg;
      }
    }
  }

  void signal(int sig) { process_->signal(sig); }

  // Reads to the end of the output; the exit status, or nullopt after the limit.
  std::optional<int> end(std::chrono::milliseconds limit) {
    (void)waitFor("\x01 no such line", limit);
    return process_->wait(std::chrono::seconds(1));
  }

  // The CPU time florim has used: so far, or in all once end() has seen it end.
  std::optional<std::chrono::milliseconds> cpuTime() const { return process_->cpuTime(); }

  const std::vector<LogLine>& lines() const { return lines_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::vector<LogLine> lines_;
};

}  // namespace florim::test
