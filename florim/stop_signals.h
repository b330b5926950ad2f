// SIGTERM and SIGINT without a signal handler: blocked in every thread from the start
// of main, and taken by one thread of their own with sigwait, which tells the program.
// The thread runs from the top of main, so that a stop is heard in every state; the
// cycle arms its own handlers once it has something to flush.
#pragma once

#include <csignal>
#include <functional>
#include <string_view>

namespace florim {

// What the stop signals' thread calls, with the signal's number.
using StopHandler = std::function<void(int)>;

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts
// afterwards, and starts the thread that takes them; it lives as long as the process.
// Call it first thing in main, before any library starts a thread. Until
// armStopSignals, a signal calls `beforeArmed`, which must end the process.
void startStopSignals(StopHandler beforeArmed);

// From now on the first signal calls onFirst and every later one onSecond, which must
// end the process. Both run on the signals' thread, never in a signal handler, and
// one at a time; a handler already running when this is called finishes first (a
// handler must not call this). Starts the thread if startStopSignals was not called.
void armStopSignals(StopHandler onFirst, StopHandler onSecond);

// "SIGTERM" or "SIGINT" (any other number: "signal").
std::string_view signalName(int signal);

}  // namespace florim
