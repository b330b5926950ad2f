// The process's logger behind the log:: calls, and its configuration at start-up.
#include "log/log.h"

#include <chrono>
#include <string>

#include "log/journal_stream.h"
#include "log/logger.h"

namespace florim::log {
namespace {

// Taken during static initialisation: the terminal form counts from process start.
const auto kProcessStart = std::chrono::steady_clock::now();

// The logger is built on the first call, which the language makes safe between threads. Until
// configure resets it, it logs from level info to descriptor 2.
Logger& processLogger() {
  static Logger logger(Level::info, 2, false, 2, kProcessStart);
  return logger;
}

}  // namespace

bool enabled(Level level) {
  return processLogger().enabled(level);
}

void write(Level level, std::string_view msg, std::source_location where) {
  processLogger().write(level, msg, where);
}

void writeFatal(std::string_view msg, std::source_location where) {
  processLogger().writeFatal(msg, where);
}

void writeUnfiltered(Level level, std::string_view msg, std::source_location where) {
  processLogger().writeUnfiltered(level, msg, where);
}

Status configure(const Config& config, std::string_view syslogPath) {
  Logger& logger = processLogger();
  // Applied before the syslog connection is tried, so a failure below is already logged at the
  // configured level and form. The syslog target starts on descriptor 2 as well.
  logger.reset(config.level, config.target == Target::standardOutput ? 1 : 2, config.json);
  if (config.target != Target::syslog) return {};
  // Syslog numbers its facilities local0 to local7 as 16 to 23, so local 3 becomes 19.
  auto writer = SyslogWriter::connect(std::string(syslogPath), 16 + config.local, config.appName);
  if (!writer.ok()) {
    const std::string& err = writer.error().text;
    // Written past the logger, so this line appears even when the configured level is panic or
    // fatal, which filters out the errorf below.
    writeAtPriority(2, SyslogSeverity::err, "error creating syslog formatter: " + err + "\n");
    errorf("can't connect logger to syslog: {}", err);
    return Error{"can't connect logger to syslog: " + err};
  }
  // Reached only with a connected writer, which the logger takes over by move.
  logger.attachSyslog(std::move(*writer));
  return {};
}

}  // namespace florim::log
