// What a stop tells the operator: the first signal's line, once, and an exit status
// that says whether records were lost. Two threads get here: the cycle, which writes
// the first line when it begins the stop's flush and ends the process after it, and
// the stop signals' thread, where a second signal ends the process at once. The second
// signal may come before the cycle has written the first line (two signals in quick
// succession, or both pending at once); it then writes that line itself, so the lines
// always come in the order of the signals.
#pragma once

#include <functional>
#include <mutex>

namespace florim {

class StopReport {
 public:
  // The producer's counts at the moment they are read.
  struct Counts {
    long outstanding = 0;  // taken, no report yet
    long undelivered = 0;  // taken, not (yet) delivered
  };
  using ReadCounts = std::function<Counts()>;

  explicit StopReport(ReadCounts counts);

  // The first signal came: remembered for its line. Call it once, before the rest.
  void signalled(int signal);
  // "received SIGTERM: stopping, N records outstanding", unless written already.
  void stopping();
  // After the stop's flush: status 0 when every record was delivered, else the error
  // line with the count and status 1.
  [[noreturn]] void flushed();
  // A second signal: the first's line if it has not been written, then this one's, and
  // the process ends at once, with status 0 when nothing is undelivered, else 1.
  [[noreturn]] void again(int signal);

 private:
  void stoppingLocked();

  ReadCounts counts_;
  // Held while a line is written and while the process ends, so that the lines keep
  // their order and one thread alone ends it.
  std::mutex mu_;
  int first_ = 0;
  bool announced_ = false;
};

}  // namespace florim
