// The stop signals' own thread; see stop_signals.h.
#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>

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

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watchStopSignals(std::function<void(int)> onFirst, std::function<void(int)> onSecond) {
  blockStopSignals();  // for the thread below, should the caller have forgotten
  // sigwait blocks until a signal comes: nothing runs between signals.
  std::thread([first = std::move(onFirst), second = std::move(onSecond)] {
    const sigset_t set = stopSignals();
    for (bool seen = false;;) {
      int signal = 0;
      if (::sigwait(&set, &signal) != 0) continue;
      if (seen) {
        second(signal);
        continue;
      }
      seen = true;
      first(signal);
    }
  }).detach();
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
