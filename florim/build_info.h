// What the build stamped into the program: version and revision (copied in at
// start), branch, build user and build date (never set for florim, so empty), and
// the compiler that built it.
#pragma once

#include <string>
#include <string_view>

namespace florim {

struct BuildInfo {
  std::string version;
  std::string revision;
  std::string branch;
  std::string buildUser;
  std::string buildDate;
  std::string toolchain;  // compiler name and version, e.g. "gcc 12.2.0"
};

// The build information with the given version and revision and this build's compiler.
BuildInfo buildInfo(std::string_view version, std::string_view revision);

// This program's build information, with the version and revision stamped in at build
// time. Only build_info.cpp sees them, so that a new revision recompiles one file.
BuildInfo thisBuild();

// The compiler that built this translation unit, with its version.
std::string toolchainVersion();

// The four-line text of --version, without a trailing newline.
std::string versionText(std::string_view program, const BuildInfo& info);

}  // namespace florim
