// Time in tests that must pass on a busy machine as on an idle one. A busy machine
// stretches every step, so a test bounds wall-clock time only where that time is the
// behaviour (a stop within its flush limit), and then with room for the load and for
// the sanitizers (`slowed`). A spin shows as CPU time (cpuTimeOf), which the load does
// not stretch; a missed step as an order or a count; a hang meets a Watchdog, which
// fails the test with what hung long before ctest's timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>

#include "built_program.h"
#include "log_capture.h"

namespace florim::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A limit on something slow by nature, three times as long under the sanitizers and
// five times under an emulator (a cross build's tests).
constexpr std::chrono::milliseconds slowed(std::chrono::milliseconds limit) {
  return kSanitized ? 3 * limit : tessel::test::kEmulated ? 5 * limit : limit;
}

// What a step that must end may take at most on a busy machine, before a watchdog
// calls it a hang: far longer than the step ever takes, far shorter than ctest's limit.
inline constexpr std::chrono::seconds kHang{60};

// Ends the test program with a failure naming `what` when the scope is not left
// within `limit`: a step that hangs fails with a message instead of holding the test
// until ctest's timeout. The process ends there, since the hung thread cannot be
// taken back; peers started by the test see their standard input close and end.
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::milliseconds limit = kHang,
                    std::source_location where = std::source_location::current())
      : what_(std::move(what)), limit_(limit), where_(where), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, limit_, [this] { return done_; })) return;
    writeToTestLog(std::string(where_.file_name()) + ":" + std::to_string(where_.line()) +
                   ": Failure\n" + what_ + " did not end within " +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit_).count()) +
                   " s\n");
    std::_Exit(1);
  }

  const std::string what_;
  const std::chrono::milliseconds limit_;
  const std::source_location where_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;  // last: it uses the members above
};

}  // namespace florim::test
