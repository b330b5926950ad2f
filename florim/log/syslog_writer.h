// Sends log lines to the local system logger over its Unix datagram socket, in
// the framing of the local socket: "<PRI>Mmm dd hh:mm:ss tag[pid]: message".
// Written by hand rather than through syslog(3), which hides every failure: the
// logger must be able to say that the system logger cannot be reached.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "error.h"
#include "log/log.h"

namespace florim::log {

// Severities of the system logger.
enum class SyslogSeverity { crit = 2, err = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// The severity of a log level, towards the system logger and the journal alike.
SyslogSeverity severityOf(Level level);

class SyslogWriter {
 public:
  static constexpr std::string_view kDefaultPath = "/dev/log";

  // Connects to the datagram socket at `path`. `facility` is the facility code
  // (local0 is 16, local7 is 23); `tag` names the program in every message.
  static Result<SyslogWriter> connect(std::string path, int facility, std::string tag);

  SyslogWriter(SyslogWriter&& other) noexcept;
  SyslogWriter& operator=(SyslogWriter&& other) noexcept;
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;
  ~SyslogWriter();

  // Sends one message stamped with `now` (local time). A system logger that was
  // restarted drops the connection, so a failed send reconnects and tries once more.
  Status send(SyslogSeverity severity, std::string_view message, std::time_t now);

  // The frame that send() writes, without sending it.
  std::string frame(SyslogSeverity severity, std::string_view message, std::time_t now) const;

 private:
  SyslogWriter(int fd, std::string path, int facility, std::string tag);
  Status reconnect();

  int fd_ = -1;
  std::string path_;
  int facility_ = 0;
  std::string tag_;
};

}  // namespace florim::log
