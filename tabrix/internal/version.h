// Build-time texts of tabrix, stamped by the build; the same pair florim carries.
#pragma once

namespace tabrix::internal {
extern const char* const Version;
extern const char* const CommitHash;
}  // namespace tabrix::internal
