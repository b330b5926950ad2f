// The one exit for states that only a programming error can reach (a context
// without a sink or registry, an enumeration value out of range). I/O and input
// failures never come here: they travel back as Error values.
#pragma once

#include <string_view>

namespace tabrix::internal {

// Writes msg and a newline to standard error and ends the process with status 2.
[[noreturn]] void die(std::string_view msg);

}  // namespace tabrix::internal
