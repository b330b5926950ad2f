// Capturing what the process writes to its standard output or error, the logger's
// lines included, through a memory file; and log lines in the JSON form, parsed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_config.h"
#include "log/logger.h"

namespace florim::test {

// The test log: standard output as it was when the program started, whatever a
// capture has put in its place since.
inline const int kTestLog = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);

// Writes `text` to the test log in one go, past any capture.
inline void writeToTestLog(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(kTestLog, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// GoogleTest prints a failure to standard output, which a capture of it takes in with
// the code's own lines: while one is active, each failure is written to the test log as
// well, so that the log says what was expected and what was seen.
class FailuresPastCaptures : public ::testing::EmptyTestEventListener {
 public:
  static void capturing(int delta) {
    static const bool installed = [] {
      ::testing::UnitTest::GetInstance()->listeners().Append(new FailuresPastCaptures);
      return true;
    }();
    (void)installed;
    active().fetch_add(delta);
  }

  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    if (!r.failed() || active().load() == 0) return;
    std::string text = r.file_name() ? r.file_name() : "unknown file";
    if (r.line_number() >= 0) text += ":" + std::to_string(r.line_number());
    text += ": Failure (while output was captured)\n";
    text += r.message();
    text += "\n";
    writeToTestLog(text);
  }

 private:
  static std::atomic<int>& active() {
    static std::atomic<int> n{0};
    return n;
  }
};

// Captures what is written to file descriptor `fd` (not only through stdio) until
// finish() or the end of the scope.
class OutputCapture {
 public:
  explicit OutputCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    file_ = ::memfd_create("capture", MFD_CLOEXEC);
    if (saved_ < 0 || file_ < 0 || ::dup2(file_, fd_) < 0) {
      ADD_FAILURE() << "cannot capture file descriptor " << fd_;
      release();
      return;
    }
    if (fd_ == STDOUT_FILENO) FailuresPastCaptures::capturing(+1);
  }
  ~OutputCapture() { finish(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Puts the descriptor back and returns what was written to it.
  std::string finish() {
    if (saved_ < 0) return {};
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    if (fd_ == STDOUT_FILENO) FailuresPastCaptures::capturing(-1);
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    release();
    return text;
  }

 private:
  void release() {
    if (saved_ >= 0) ::close(saved_);
    if (file_ >= 0) ::close(file_);
    saved_ = file_ = -1;
  }

  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

struct StdoutCapture : OutputCapture {
  StdoutCapture() : OutputCapture(STDOUT_FILENO) {}
};
struct StderrCapture : OutputCapture {
  StderrCapture() : OutputCapture(STDERR_FILENO) {}
};

struct LogLine {
  std::string level, msg;
};

// The level and message of every JSON log line in `text`, with the escapes undone
// (\u escapes only for ASCII, which is all these tests log).
inline std::vector<LogLine> parseLogLines(const std::string& text) {
  std::vector<LogLine> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const auto field = [&](const std::string& key) {
      const std::string open = "\"" + key + "\":\"";
      std::size_t from = line.find(open);
      if (from == std::string::npos) return std::string();
      from += open.size();
      std::string value;
      for (std::size_t i = from; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] != '\\' || i + 1 >= line.size()) {
          value += line[i];
          continue;
        }
        const char e = line[++i];
        if (e == 'u' && i + 4 < line.size()) {
          value += static_cast<char>(std::stoi(line.substr(i + 1, 4), nullptr, 16));
          i += 4;
        } else {
          value += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
        }
      }
      return value;
    };
    lines.push_back({field("level"), field("msg")});
  }
  return lines;
}

// Runs `code` with the logger writing JSON lines to a file in place of standard error,
// and returns the level and message of every line.
inline std::vector<LogLine> captureLog(const std::function<void()>& code) {
  log::Config config;
  config.level = log::Level::debug;
  config.json = true;
  std::string text;
  {
    StderrCapture capture;
    EXPECT_TRUE(log::configure(config).ok());
    code();
    text = capture.finish();
  }
  EXPECT_TRUE(log::configure(log::Config{}).ok());
  return parseLogLines(text);
}

}  // namespace florim::test
