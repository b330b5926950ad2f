// The scrape cycle: opens the producer, starts the delivery watcher, then waits on
// the timer, scrape errors and fatal errors; the first fatal error ends the process.
#include "cycle.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "kafka.h"
#include "log.h"

namespace florim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kErrorRoom = 5;
constexpr auto kFirstWait = 5s;
// Longer waits are cut to this, so that a deadline never overflows the clock.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

// What ended one wait of the cycle.
struct Wake {
  enum class Kind { tick, scrapeError, fatal };
  Kind kind = Kind::tick;
  Error error;
};

// Waits until the deadline, or until an error can be taken from `cont` or `quit`.
// Only the cycle's own thread writes `cont`, so it cannot fill up during the wait
// and one look at it is enough; `quit` is watched until the deadline.
Wake nextWake(ErrorQueue& quit, ErrorQueue& cont, Clock::time_point deadline) {
  if (std::optional<Error> e = quit.tryPop()) return {Wake::Kind::fatal, std::move(*e)};
  if (std::optional<Error> e = cont.tryPop()) return {Wake::Kind::scrapeError, std::move(*e)};
  if (std::optional<Error> e = quit.popUntil(deadline)) return {Wake::Kind::fatal, std::move(*e)};
  return {};
}

}  // namespace

void scrapeLoop(const Settings& settings, std::chrono::nanoseconds period) {
  ErrorQueue quit(kErrorRoom);
  ErrorQueue cont(kErrorRoom);

  // Filled before the watcher starts, and only read by it once; it lives as long as
  // the process, like the producer.
  const std::shared_ptr<Producer> holder = connectToKafka(settings, quit);
  std::optional<std::thread> watcher;
  if (holder) watcher.emplace(watchDeliveries, std::cref(holder), std::ref(quit));

  std::chrono::nanoseconds wait = kFirstWait;
  for (;;) {
    Wake wake = nextWake(quit, cont, Clock::now() + std::min(wait, kLongestWait));
    switch (wake.kind) {
      case Wake::Kind::tick:
        // A failed first connection leaves no producer, but its error is on `quit`
        // and ends the first wait before the timer can.
        if (!holder) break;
        log::debug("Flushing");
        (void)holder->flush(5000);
        break;
      case Wake::Kind::scrapeError:
        log::error(wake.error.text);
        break;
      case Wake::Kind::fatal:
        log::fatal(wake.error.text);
    }
    wait = period;
  }
}

}  // namespace florim
