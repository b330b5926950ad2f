// The levelled logger: one formatted line, one write(2) per destination.
#include "log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "log/journal_stream.h"
#include "log/log_line.h"

namespace florim::log {
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Nowhere left to report a failing log output (EPIPE once its reader is gone, with
    // SIGPIPE ignored): the rest of the line is dropped, and a write that takes nothing
    // is not tried again, which could go on for ever.
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

Logger::Logger(Level level, int outFd, bool json, int errFd,
               std::chrono::steady_clock::time_point start)
    : level_(static_cast<int>(level)), outFd_(outFd), errFd_(errFd), start_(start) {
  reset(level, outFd, json);
}

void Logger::reset(Level level, int outFd, bool json) {
  std::lock_guard lock(mu_);
  level_.store(static_cast<int>(level), std::memory_order_relaxed);
  outFd_ = outFd;
  json_ = json;
  terminal_ = !json && ::isatty(outFd) == 1;
  journalOut_ = isJournalStream(outFd);
  journalErr_ = isJournalStream(errFd_);
  syslog_.reset();
}

void Logger::attachSyslog(SyslogWriter writer) {
  std::lock_guard lock(mu_);
  syslog_ = std::move(writer);
}

void Logger::writeLocked(Level level, std::string_view msg, const std::source_location& where) {
  std::time_t now = std::time(nullptr);
  std::string time = rfc3339(now);
  std::string source = sourceText(where);
  Record r{time, level, msg, source};
  if (syslog_) {
    std::string payload = json_ ? "@cee:" + jsonLine(r) : textLine(r);
    payload.pop_back();  // the newline
    if (Status s = syslog_->send(severityOf(level), payload, now); !s.ok()) {
      // The failure is reported in the line's place; the line itself goes nowhere.
      std::string report = "syslogger: can't send log to syslog: " + s.error().text +
                           "\nFailed to obtain reader, " + s.error().text + "\n";
      writeAll(errFd_, journalErr_ ? withPriority(SyslogSeverity::err, report) : report);
      return;
    }
  }
  std::string line;
  if (json_) {
    line = jsonLine(r);
  } else if (terminal_) {
    auto elapsed = std::chrono::steady_clock::now() - start_;
    line = terminalLine(r, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  } else {
    line = textLine(r);
  }
  writeAll(outFd_, journalOut_ ? withPriority(severityOf(level), line) : line);
}

void Logger::write(Level level, std::string_view msg, const std::source_location& where) {
  if (level <= Level::fatal) endWith(level, msg, where);
  if (!enabled(level)) return;
  std::lock_guard lock(mu_);
  writeLocked(level, msg, where);
}

void Logger::writeUnfiltered(Level level, std::string_view msg, const std::source_location& where) {
  std::lock_guard lock(mu_);
  writeLocked(level <= Level::fatal ? Level::error : level, msg, where);
}

void Logger::writeFatal(std::string_view msg, const std::source_location& where) {
  endWith(Level::fatal, msg, where);
}

void Logger::endWith(Level level, std::string_view msg, const std::source_location& where) {
  // The lock is kept until the end, so no other thread writes after this line.
  mu_.lock();
  if (enabled(level)) writeLocked(level, msg, where);
  std::_Exit(1);
}

}  // namespace florim::log
