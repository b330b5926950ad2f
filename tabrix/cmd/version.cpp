// The --version flag and the version and commit lines it prints.
#include "cmd/version.h"

#include <fmt/format.h>

#include "internal/version.h"

namespace tabrix::cmd {

void VersionArgs::Flags(Command& cmd) {
  cmd.PersistentFlags().Bool(&Version, "version", 0, false, "Show version information and quit");
}

std::string VersionLines() {
  return fmt::format("Version: {}\nCommit: {}\n", internal::Version, internal::CommitHash);
}

}  // namespace tabrix::cmd
