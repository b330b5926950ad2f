// The parts of florim's manual page that the flags cannot tell: files, signals, exit
// statuses, environment, examples and related pages.
#pragma once

#include <vector>

#include "cli/flags.h"

namespace florim {

std::vector<flags::ManSection> manualSections();

}  // namespace florim
