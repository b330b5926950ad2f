// The scrape cycle: owns the main thread once start-up is done and never returns.
// It opens the producer, then waits, again and again, for the first of: the timer, a
// scrape error on `cont`, a fatal error on `quit`, a stop signal; while it waits it
// serves the producer, whose failed deliveries reach `quit` (see watchDeliveries). A
// tick scrapes every enabled target and flushes the producer; a scrape error is logged
// and the cycle goes on; the first fatal error ends the process. The first SIGTERM or
// SIGINT stops producing at the next record, flushes for at most kStopFlushLimitMs and
// ends the process; a second one ends it at once. Either way the status says whether
// records were lost (see StopReport).
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "error.h"
#include "error_queue.h"
#include "kafka/producer.h"
#include "scraper/scrape_session.h"
#include "settings.h"
#include "targets.h"

namespace florim {

using CycleClock = std::chrono::steady_clock;

// Room in `quit` and in `cont`.
inline constexpr std::size_t kErrorRoom = 5;
// The wait before the first tick.
inline constexpr std::chrono::seconds kFirstWait{5};
// The limit of the flush that ends every tick.
inline constexpr int kFlushLimitMs = 5000;
// The limit of the flush after a stop signal.
inline constexpr int kStopFlushLimitMs = 10000;
// The longest the cycle serves the producer before it looks at the stop again.
inline constexpr std::chrono::milliseconds kServeSlice{100};

// What ended one wait of the cycle.
struct Wake {
  enum class Kind { tick, scrapeError, fatal, stop };
  Kind kind = Kind::tick;
  Error error;
};

// `now` plus `wait`, held at the end of the clock instead of overflowing; a wait of
// zero or less gives `now`, so such a timer expires at once.
CycleClock::time_point deadlineAfter(CycleClock::time_point now, std::chrono::nanoseconds wait);

// Waits until `deadline`, until an error can be taken from `cont` or `quit`, or until a
// stop is requested on `stop`. A fatal error wins over a stop, which wins over a
// scrape error. With a producer it serves the producer meanwhile, in slices of at most
// kServeSlice, so that a failed delivery reaches `quit` and ends the wait.
Wake nextWake(ErrorQueue& quit, ErrorQueue& cont, CycleClock::time_point deadline,
              std::stop_token stop = {}, Producer* producer = nullptr);

// How the wait serves: for at most `waitMs` milliseconds at a time.
using ServeSlice = std::function<void(int waitMs)>;

// nextWake with a producer, whose serving is `serve`: the producer's in florim, a
// counting stand-in in the tests of the slices.
Wake nextWake(ErrorQueue& quit, ErrorQueue& cont, CycleClock::time_point deadline,
              std::stop_token stop, const ServeSlice& serve);

// One scrape pass: scrapes every enabled target of `pushScrapers` with `producer` through
// `session`, logs each scrape error and puts it on `cont` without waiting for room.
// Stops early, with one error line, once the producer has given a record up: a fatal
// error is pending and the process ends at the cycle's next wait. Stops early without
// a line once the producer is stopping, or when a stop cut the session's transfer short.
void scrape(const TargetSet& pushScrapers, Producer* producer, scraper::ScrapeSession& session,
            ErrorQueue& cont);

// Runs the cycle over `pushScrapers` with `period` between ticks and `firstWait` before
// the first. Either may be as long as nanoseconds::max() or zero or less (no pause).
[[noreturn]] void scrapeLoop(const Settings& settings, TargetSet pushScrapers,
                             std::chrono::nanoseconds period,
                             std::chrono::nanoseconds firstWait = kFirstWait);

}  // namespace florim
