// Log priorities for the journal. Under systemd a service's standard output and error
// are usually a stream socket to journald, named by JOURNAL_STREAM ("DEVICE:INODE").
// journald reads a "<N>" in front of a line on that stream as the line's syslog
// priority and strips it, so `journalctl -p err` finds florim's error lines; any other
// output (a terminal, a file, a pipe) gets the lines unchanged.
#pragma once

#include <string>
#include <string_view>

#include "log/syslog_writer.h"

namespace florim::log {

// True when `fd` is the stream that JOURNAL_STREAM names.
bool isJournalStream(int fd);

// `text` with the priority's "<N>" before each of its lines.
std::string withPriority(SyslogSeverity severity, std::string_view text);

// Writes `text` to `fd` whole, each line marked with `severity` when `fd` is the
// journal's stream: for the lines that do not go through the logger (command-line
// errors, "Delivery failed").
void writeAtPriority(int fd, SyslogSeverity severity, std::string_view text);

}  // namespace florim::log
