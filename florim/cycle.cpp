// The scrape cycle: opens the producer, then waits on the timer, scrape errors, fatal
// errors and stop signals while it serves the producer; the first fatal error ends the
// process at once, a stop signal after a bounded flush.
#include "cycle.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "kafka/connect.h"
#include "log/log.h"
#include "stop_report.h"
#include "stop_signals.h"

namespace florim {

CycleClock::time_point deadlineAfter(CycleClock::time_point now, std::chrono::nanoseconds wait) {
  if (wait <= std::chrono::nanoseconds::zero()) return now;
  const auto room = CycleClock::time_point::max() - now;
  if (wait >= room) return CycleClock::time_point::max();
  return now + std::chrono::duration_cast<CycleClock::duration>(wait);
}

// Only the cycle's own thread writes `cont`, so it cannot fill up during the wait and
// one look at it is enough. With a producer, `quit` is written on this thread too, by
// the delivery watch while the producer is served; without one, only from outside.
Wake nextWake(ErrorQueue& quit, ErrorQueue& cont, CycleClock::time_point deadline,
              std::stop_token stop, Producer* producer) {
  if (std::optional<Error> e = quit.tryPop()) return {Wake::Kind::fatal, std::move(*e)};
  if (stop.stop_requested()) return {Wake::Kind::stop, {}};
  if (std::optional<Error> e = cont.tryPop()) return {Wake::Kind::scrapeError, std::move(*e)};
  if (producer == nullptr) {
    if (std::optional<Error> e = quit.popUntil(deadline, stop))
      return {Wake::Kind::fatal, std::move(*e)};
    if (stop.stop_requested()) return {Wake::Kind::stop, {}};
    return {};
  }
  return nextWake(quit, cont, deadline, std::move(stop),
                  [producer](int waitMs) { producer->serve(waitMs); });
}

Wake nextWake(ErrorQueue& quit, ErrorQueue& cont, CycleClock::time_point deadline,
              std::stop_token stop, const ServeSlice& serve) {
  if (std::optional<Error> e = quit.tryPop()) return {Wake::Kind::fatal, std::move(*e)};
  if (stop.stop_requested()) return {Wake::Kind::stop, {}};
  if (std::optional<Error> e = cont.tryPop()) return {Wake::Kind::scrapeError, std::move(*e)};
  for (;;) {
    const auto now = CycleClock::now();
    if (now >= deadline) return {};
    const auto slice = std::min<CycleClock::duration>(kServeSlice, deadline - now);
    serve(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (std::optional<Error> e = quit.tryPop()) return {Wake::Kind::fatal, std::move(*e)};
    if (stop.stop_requested()) return {Wake::Kind::stop, {}};
  }
}

void scrape(const TargetSet& pushScrapers, Producer* producer, scraper::ScrapeSession& session,
            ErrorQueue& cont) {
  log::debugf("scraping {} endpoints", pushScrapers.size());
  std::size_t scraped = 0;
  for (const auto& [target, enabled] : pushScrapers) {
    if (!enabled) continue;
    const Status status = scrapeTarget(target, producer, session);
    ++scraped;
    // A transfer cut short by a stop is no scrape error: the pass just ends.
    if (!status.ok() && session.stopRequested()) return;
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
    if (producer != nullptr && producer->stopping()) return;
  }
}

namespace {

// What the stop signals' thread tells the cycle: that a stop is asked for, and what
// the stop says, whichever thread says it.
struct StopRequest {
  explicit StopRequest(StopReport::ReadCounts counts) : report(std::move(counts)) {}
  std::stop_source source;
  StopReport report;
};

StopReport::ReadCounts countsOf(const std::shared_ptr<Producer>& producer) {
  return [producer]() -> StopReport::Counts {
    if (!producer) return {};
    return {producer->unreported(), producer->undelivered()};
  };
}

// The producer stops taking records, so that a pass in progress ends at its next
// record, and the cycle's wait (or the end of the pass) sees the request. Once stop has
// returned, no record is being handed to librdkafka, so the counts a second signal
// reads are those of everything taken.
void watchForStop(const std::shared_ptr<StopRequest>& request,
                  const std::shared_ptr<Producer>& producer) {
  armStopSignals(
      [request, producer](int signal) {
        request->report.signalled(signal);
        if (producer) producer->stop();
        request->source.request_stop();
      },
      [request](int signal) { request->report.again(signal); });
}

// Flushes what the producer took, serving its reports (so every failed delivery is
// written out), and ends the process: status 0 when every record was delivered.
[[noreturn]] void stopAfterFlush(StopReport& report, Producer& producer) {
  report.stopping();
  (void)producer.flush(kStopFlushLimitMs);
  report.flushed();
}

}  // namespace

void scrapeLoop(const Settings& settings, TargetSet pushScrapers, std::chrono::nanoseconds period,
                std::chrono::nanoseconds firstWait) {
  ErrorQueue quit(kErrorRoom);
  ErrorQueue cont(kErrorRoom);

  // Served by this thread alone; it lives as long as the process.
  const std::shared_ptr<Producer> producer = connectToKafka(settings, quit);
  const auto stop = std::make_shared<StopRequest>(countsOf(producer));
  watchForStop(stop, producer);
  // Connections and buffers kept from one tick to the next; a stop cuts its transfer short.
  scraper::ScrapeSession session({}, stop->source.get_token());

  std::chrono::nanoseconds wait = firstWait;
  for (;;) {
    // A fresh timer on every pass through the wait, also after a scrape error.
    Wake wake = nextWake(quit, cont, deadlineAfter(CycleClock::now(), wait),
                         stop->source.get_token(), producer.get());
    switch (wake.kind) {
      case Wake::Kind::tick:
        // A failed first connection leaves no producer, but its error is on `quit`
        // and ends the first wait before the timer can.
        if (!producer) break;
        scrape(pushScrapers, producer.get(), session, cont);
        // A producer that gave up means a fatal error is pending: the next wait ends
        // the process, and a flush would only hold it up. A stop is taken there too.
        if (producer->gaveUp() || producer->stopping()) break;
        log::debug("Flushing");
        (void)producer->flush(kFlushLimitMs, Producer::OnStop::end);
        session.releaseAfterPass();
        break;
      case Wake::Kind::scrapeError:
        log::error(wake.error.text);
        break;
      case Wake::Kind::fatal:
        log::fatal(wake.error.text);
      case Wake::Kind::stop:
        // A failed first connection leaves no producer, but its error is on `quit`
        // and wins over the stop.
        if (producer) stopAfterFlush(stop->report, *producer);
        break;
    }
    wait = period;
  }
}

}  // namespace florim
