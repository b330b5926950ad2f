// SIGTERM and SIGINT without a signal handler: blocked in every thread from the start
// of main, and taken by one thread of their own with sigwait, which tells the program.
#pragma once

#include <csignal>
#include <functional>
#include <string_view>

namespace florim {

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts
// afterwards. Call it first thing in main, before any library starts a thread.
void blockStopSignals();

// Starts the thread that waits for SIGTERM and SIGINT; it lives as long as the process.
// The first signal calls onFirst with its number; the second calls onSecond, which must
// end the process. Both run on that thread, never in a signal handler.
void watchStopSignals(std::function<void(int)> onFirst, std::function<void(int)> onSecond);

// "SIGTERM" or "SIGINT" (any other number: "signal").
std::string_view signalName(int signal);

}  // namespace florim
