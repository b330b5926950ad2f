// The logging settings: the level named by log.level and the target and form
// named by the log.format URL ("logger:stderr", "logger:syslog?appname=bob&local=7",
// "logger:stdout?json=true").
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "log/log.h"

namespace florim::log {

enum class Target { standardError, standardOutput, syslog };

struct Config {
  Level level = Level::info;
  Target target = Target::standardError;
  bool json = false;
  std::string appName;  // syslog tag
  int local = 0;        // syslog facility local0 to local7
};

// Accepts panic, fatal, error, warn, warning, info, debug and trace in any case.
Result<Level> parseLevel(std::string_view name);

// Checks both settings; the error texts are those the command line reports.
Result<Config> parseConfig(std::string_view level, std::string_view format);

}  // namespace florim::log
