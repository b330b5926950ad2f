// The scrape cycle: owns the main thread once start-up is done and never returns.
#pragma once

#include <chrono>

#include "settings.h"

namespace florim {

// Runs the scrape cycle with `period` between ticks. The period may be as long as
// nanoseconds::max() (start-up clamps larger scrape periods to that), so deadlines
// must be computed without overflowing.
[[noreturn]] void scrapeLoop(const Settings& settings, std::chrono::nanoseconds period);

}  // namespace florim
