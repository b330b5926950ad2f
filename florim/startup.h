// Start-up of florim between parsing and the scrape cycle: the three start-up
// log lines and the resolution of the monitored host.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "build_info.h"
#include "error.h"
#include "cli/flags.h"
#include "settings.h"

namespace florim {

// "Starting florim (version=…, branch=…, revision=…)"
std::string startingMessage(const BuildInfo& info);
// "Build context (compiler=…, user=…, date=…)"
std::string buildContextMessage(const BuildInfo& info);
// "Arguments [...]" with the values of the secret flags masked.
std::string argumentsMessage(const flags::Command& command, std::span<const std::string> args);

// Logs the three lines above at info level.
void logStartLines(const BuildInfo& info, const flags::Command& command,
                   std::span<const std::string> args);

using HostnameLookup = std::function<Result<std::string>()>;

// The machine's host name, as the system reports it.
Result<std::string> systemHostname();

// Replaces a monitoredHost of exactly "localhost" by the machine's host name.
Status checkConfigs(Settings& settings, const HostnameLookup& lookup = systemHostname);

}  // namespace florim
