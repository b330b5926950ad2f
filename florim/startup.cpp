// Start-up lines and the monitored host.
#include "startup.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "log/log.h"

namespace florim {

std::string startingMessage(const BuildInfo& info) {
  return fmt::format("Starting florim (version={}, branch={}, revision={})", info.version,
                     info.branch, info.revision);
}

std::string buildContextMessage(const BuildInfo& info) {
  return fmt::format("Build context (compiler={}, user={}, date={})", info.toolchain,
                     info.buildUser, info.buildDate);
}

std::string argumentsMessage(const flags::Command& command, std::span<const std::string> args) {
  // Masking works on the separate arguments, before they are joined with spaces; afterwards the
  // borders between arguments would be lost.
  std::vector<std::string> masked = flags::maskValues(command, args, kSecretFlags, "********");
  return fmt::format("Arguments [{}]", fmt::join(masked, " "));
}

void logStartLines(const BuildInfo& info, const flags::Command& command,
                   std::span<const std::string> args) {
  log::info(startingMessage(info));
  log::info(buildContextMessage(info));
  log::info(argumentsMessage(command, args));
}

Result<std::string> systemHostname() {
  // The buffer starts as zeros and the call is told one byte less than its size, so the last byte
  // stays zero and the string ends even if the name was cut off.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return Error{fmt::format("gethostname: {}", std::system_category().message(errno))};
  }
  return std::string(name);
}

Status checkConfigs(Settings& settings, const HostnameLookup& lookup) {
  // Only the whole value counts: "localhost" is replaced, while a list such as "localhost,db1"
  // stays as written.
  if (settings.monitoredHost != "localhost") return {};
  auto name = lookup();
  // On a failed lookup the settings are left untouched and the caller gets the error, whereas
  // hostValue in targets.cpp logs it and carries on.
  if (!name.ok()) return name.error();
  log::debugf("Detected monitor.host {}", *name);
  settings.monitoredHost = std::move(*name);
  return {};
}

}  // namespace florim
