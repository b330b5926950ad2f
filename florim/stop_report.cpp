// The lines and the exit status of a stop; see stop_report.h.
#include "stop_report.h"

#include <cstdlib>
#include <utility>

#include "log/log.h"
#include "stop_signals.h"

namespace florim {

StopReport::StopReport(ReadCounts counts) : counts_(std::move(counts)) {}

void StopReport::signalled(int signal) {
  const std::lock_guard lock(mu_);
  if (first_ == 0) first_ = signal;
}

void StopReport::stopping() {
  const std::lock_guard lock(mu_);
  stoppingLocked();
}

void StopReport::stoppingLocked() {
  if (announced_) return;
  announced_ = true;
  log::infof("received {}: stopping, {} records outstanding", signalName(first_),
             counts_().outstanding);
}

void StopReport::flushed() {
  const std::lock_guard lock(mu_);
  stoppingLocked();
  const long undelivered = counts_().undelivered;
  if (undelivered == 0) std::_Exit(0);
  log::errorf("stopped with {} records undelivered", undelivered);
  std::_Exit(1);
}

void StopReport::again(int signal) {
  const std::lock_guard lock(mu_);
  stoppingLocked();
  const long undelivered = counts_().undelivered;
  // Nothing lost is no failure: a supervisor that sends its stop twice, or a stop that
  // came twice in quick succession, sees status 0.
  if (undelivered == 0) {
    log::infof("received {} again: stopping at once, 0 records undelivered", signalName(signal));
    std::_Exit(0);
  }
  log::fatalf("received {} again: stopping at once, {} records undelivered", signalName(signal),
              undelivered);
}

}  // namespace florim
