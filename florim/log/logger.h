// The logger behind the log:: calls: level filter, line form, output descriptor
// and optional system logger. Each line is formatted and written whole, with one
// write(2) per destination, under the logger's lock: lines of different threads
// never interleave, and nothing waits in a user-space buffer when a fatal line
// ends the process.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <source_location>
#include <string_view>

#include "error.h"
#include "log/log.h"
#include "log/log_config.h"
#include "log/syslog_writer.h"

namespace florim::log {

class Logger {
 public:
  // Lines go to `outFd` (the terminal form when it is a terminal and json is off,
  // each line led by its priority when it is the journal's stream);
  // failures of the system logger are reported on `errFd`. `start` is the time
  // the terminal form counts its seconds from.
  Logger(Level level, int outFd, bool json, int errFd = 2,
         std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());

  bool enabled(Level level) const {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }

  // Changes level, output and form; drops any system logger.
  void reset(Level level, int outFd, bool json);
  // Also sends every line to the system logger from now on.
  void attachSyslog(SyslogWriter writer);

  // Writes one line if its level is enabled. A fatal or panic line ends the
  // process with status 1 right after it is written.
  void write(Level level, std::string_view msg, const std::source_location& where);
  // Writes the line if fatal lines are enabled, then ends the process with status 1
  // at once: no destructors, no flushing, since other threads may still be running.
  [[noreturn]] void writeFatal(std::string_view msg, const std::source_location& where);
  // Writes the line whatever the level filter says; a fatal or panic level is written
  // as an error line and does not end the process.
  void writeUnfiltered(Level level, std::string_view msg, const std::source_location& where);

 private:
  [[noreturn]] void endWith(Level level, std::string_view msg, const std::source_location& where);
  void writeLocked(Level level, std::string_view msg, const std::source_location& where);

  std::atomic<int> level_;
  std::mutex mu_;
  int outFd_;
  int errFd_;
  bool json_ = false;
  bool terminal_ = false;
  bool journalOut_ = false;  // the lines carry their priority for journald
  bool journalErr_ = false;
  std::optional<SyslogWriter> syslog_;
  const std::chrono::steady_clock::time_point start_;
};

// Writes all of `data` to `fd`, retrying after interruptions and short writes.
void writeAll(int fd, std::string_view data);

// Applies the logging settings to the process's logger. When the system logger
// cannot be reached, says so on standard error and in an error line, and returns
// the error for the command line to report.
Status configure(const Config& config, std::string_view syslogPath = SyslogWriter::kDefaultPath);

}  // namespace florim::log
