// The --version flag and the two version lines it prints.
#pragma once

#include <string>

#include "cmd/command.h"

namespace tabrix::cmd {

struct VersionArgs {
  bool Version = false;

  void Flags(Command& cmd);
};

// "Version: <version>\nCommit: <commit>\n" of this build.
std::string VersionLines();

}  // namespace tabrix::cmd
