// The test harness's child processes: output read whole while signals interrupt the
// waits and reads, and a program that cannot start reported as such.
#include "child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <string>

namespace florim::test {
namespace {

using namespace std::chrono_literals;

// A SIGALRM every millisecond for as long as this lives, with a handler that does not
// restart system calls, so that the harness's waits end in EINTR again and again.
class Interrupts {
 public:
  Interrupts() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGALRM, &sa, &saved_);
    const itimerval every{{0, 1000}, {0, 1000}};
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~Interrupts() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &saved_, nullptr);
  }
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

 private:
  struct sigaction saved_ {};
};

// Lines "<prefix>1" to "<prefix>n", each with its newline.
std::string numbered(const std::string& prefix, int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += prefix + std::to_string(i) + "\n";
  return text;
}

// Writes 3000 numbered lines to each of its outputs, in small writes with pauses, so
// that the reader waits many times.
const std::vector<std::string> kTalker = {
    "/bin/sh", "-c",
    "i=1; while [ $i -le 3000 ]; do echo out$i; echo err$i >&2; "
    "[ $((i % 300)) -eq 0 ] && sleep 0.02; i=$((i + 1)); done"};

TEST(ChildProcess, OutputIsWholeWhileSignalsInterrupt) {
  const Interrupts interrupts;
  const RunResult r = run(kTalker, {}, 30s);
  EXPECT_EQ(r.error, "");
  EXPECT_FALSE(r.killed);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, numbered("out", 3000));
  EXPECT_EQ(r.err, numbered("err", 3000));

  auto child = ChildProcess::start(kTalker, ChildProcess::Stderr::discard);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->readAll(30s), numbered("out", 3000));
  EXPECT_EQ(child->readError(), "");
  EXPECT_EQ(child->wait(10s), 0);
}

TEST(ChildProcess, ProgramThatCannotStartIsAnError) {
  const RunResult r = run({"/nonexistent/florim-no-such-program", "--flag"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.error, "cannot start /nonexistent/florim-no-such-program: No such file or directory");
  EXPECT_EQ(ChildProcess::start({"/nonexistent/florim-no-such-program"}), nullptr);
}

}  // namespace
}  // namespace florim::test
