// The scrape cycle: opens the producer, starts the delivery watcher, then waits on
// the timer, scrape errors and fatal errors; the first fatal error ends the process.
#include "cycle.h"

#include <memory>
#include <optional>
#include <thread>

#include "log/log.h"

namespace florim {

CycleClock::time_point deadlineAfter(CycleClock::time_point now, std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return now;
  const auto room = CycleClock::time_point::max() - now;
  if (wait >= room) return CycleClock::time_point::max();
  return now + std::chrono::duration_cast<CycleClock::duration>(wait);
}

// Only the cycle's own thread writes `cont`, so it cannot fill up during the wait and
// one look at it is enough; `quit` is watched until the deadline.
Wake nextWake(ErrorQueue& quit, ErrorQueue& cont, CycleClock::time_point deadline) {
  if (std::optional<Error> e = quit.tryPop()) return {Wake::Kind::fatal, std::move(*e)};
  if (std::optional<Error> e = cont.tryPop()) return {Wake::Kind::scrapeError, std::move(*e)};
  if (std::optional<Error> e = quit.popUntil(deadline)) return {Wake::Kind::fatal, std::move(*e)};
  return {};
}

void scrape(const TargetSet& pushScrapers, Producer* producer, scraper::ScrapeSession& session,
            ErrorQueue& cont) {
  log::debugf("scraping {} endpoints", pushScrapers.size());
  std::size_t scraped = 0;
  for (const auto& [target, enabled] : pushScrapers) {
    if (!enabled) continue;
    const Status status = scrapeTarget(target, producer, session);
    ++scraped;
    if (!status.ok()) {
      log::errorf("Scrape error: {}, {}", status.error().text, targetText(target));
      // The cycle takes scrape errors only between ticks, and a pass must never wait
      // for room in `cont`: an error that finds it full (a sixth one in this pass) is
      // dropped. It has just been logged in full; only its second, bare line is lost.
      (void)cont.tryPush(status.error());
    }
    if (producer != nullptr && producer->gaveUp()) {
      log::errorf("Scrape pass stopped after {} of {} targets: a fatal error is pending", scraped,
                  pushScrapers.size());
      return;
    }
  }
}

void scrapeLoop(const Settings& settings, TargetSet pushScrapers, std::chrono::nanoseconds period) {
  ErrorQueue quit(kErrorRoom);
  ErrorQueue cont(kErrorRoom);

  // Filled before the watcher starts, and only read by it once; it lives as long as
  // the process, like the producer.
  const std::shared_ptr<Producer> holder = connectToKafka(settings, quit);
  std::optional<std::thread> watcher;
  if (holder) watcher.emplace(watchDeliveries, std::cref(holder), std::ref(quit));
  // Connections and buffers kept from one tick to the next.
  scraper::ScrapeSession session;

  std::chrono::nanoseconds wait = kFirstWait;
  for (;;) {
    // A fresh timer on every pass through the wait, also after a scrape error.
    Wake wake = nextWake(quit, cont, deadlineAfter(CycleClock::now(), wait));
    switch (wake.kind) {
      case Wake::Kind::tick:
        // A failed first connection leaves no producer, but its error is on `quit`
        // and ends the first wait before the timer can.
        if (!holder) break;
        scrape(pushScrapers, holder.get(), session, cont);
        // A producer that gave up means a fatal error is pending: the next wait ends
        // the process, and a flush would only hold it up.
        if (holder->gaveUp()) break;
        log::debug("Flushing");
        (void)holder->flush(kFlushLimitMs);
        session.releaseAfterPass();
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
