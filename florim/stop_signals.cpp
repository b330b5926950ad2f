// The stop signals' own thread; see stop_signals.h.
#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <mutex>
#include <thread>

namespace florim {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Who is told of a signal. The lock is held while a handler runs, so arming waits for
// a handler that is ending the process and a signal never finds the handlers half set.
struct Handlers {
  std::mutex mu;
  bool started = false;  // the thread runs
  bool armed = false;
  bool seen = false;  // the first signal since arming came
  StopHandler beforeArmed, onFirst, onSecond;
};

// Shared with the thread, which outlives main's return: static destruction at exit
// leaves the thread's own reference.
const std::shared_ptr<Handlers>& handlers() {
  static const auto h = std::make_shared<Handlers>();
  return h;
}

void take(Handlers& h, int signal) {
  const std::lock_guard lock(h.mu);
  if (!h.armed) {
    if (h.beforeArmed) h.beforeArmed(signal);
    return;
  }
  if (h.seen) {
    h.onSecond(signal);
    return;
  }
  h.seen = true;
  h.onFirst(signal);
}

// With h.mu held.
void startLocked(Handlers& h) {
  if (h.started) return;
  h.started = true;
  // sigwait blocks until a signal comes: nothing runs between signals.
  std::thread([shared = handlers()] {
    const sigset_t set = stopSignals();
    for (;;) {
      int signal = 0;
      if (::sigwait(&set, &signal) == 0) take(*shared, signal);
    }
  }).detach();
}

}  // namespace

void startStopSignals(StopHandler beforeArmed) {
  blockStopSignals();
  Handlers& h = *handlers();
  const std::lock_guard lock(h.mu);
  h.beforeArmed = std::move(beforeArmed);
  startLocked(h);
}

void armStopSignals(StopHandler onFirst, StopHandler onSecond) {
  blockStopSignals();  // for a thread started below, should main not have started it
  Handlers& h = *handlers();
  const std::lock_guard lock(h.mu);
  h.onFirst = std::move(onFirst);
  h.onSecond = std::move(onSecond);
  h.armed = true;
  startLocked(h);
}

std::string_view signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
  }
  return "signal";
}

}  // namespace florim
