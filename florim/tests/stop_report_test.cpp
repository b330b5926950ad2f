// The lines and the exit status of a stop, in every order in which the cycle and a
// second signal can reach them. Each case ends the process, so each runs in a death
// test's child, whose standard error holds the lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "stop_report.h"

namespace florim {
namespace {

// The lines, one after another, and nothing else: a death test's pattern is a POSIX
// extended regular expression over the whole of standard error.
std::string onlyLines(std::initializer_list<std::string> lines) {
  std::string pattern = "^";
  for (const std::string& l : lines) pattern += "time=[^\n]* " + l + " source=[^\n]*\n";
  return pattern + "$";
}

TEST(StopReportDeathTest, TheFirstLineComesFirstAndTheStatusSaysWhetherRecordsWereLost) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  enum class Order {
    flushEnds,           // the cycle writes the first line and flushes to the end
    secondInTheFlush,    // the cycle wrote the first line; the second comes in the flush
    secondBeforeTheLine  // the second comes before the cycle could write the first line
  };
  const std::string stopping0 = "level=info msg=\"received SIGTERM: stopping, 0 records outstanding\"";
  const std::string stopping7 = "level=info msg=\"received SIGTERM: stopping, 7 records outstanding\"";
  const std::string again0 =
      "level=info msg=\"received SIGINT again: stopping at once, 0 records undelivered\"";
  const std::string again7 =
      "level=fatal msg=\"received SIGINT again: stopping at once, 7 records undelivered\"";
  struct Case {
    int line;
    Order order;
    long outstanding, undelivered;
    int status;
    std::string lines;
  } cases[] = {
      {__LINE__, Order::flushEnds, 0, 0, 0, onlyLines({stopping0})},
      {__LINE__, Order::flushEnds, 7, 7, 1,
       onlyLines({stopping7, "level=error msg=\"stopped with 7 records undelivered\""})},
      {__LINE__, Order::secondInTheFlush, 0, 0, 0, onlyLines({stopping0, again0})},
      {__LINE__, Order::secondInTheFlush, 7, 7, 1, onlyLines({stopping7, again7})},
      {__LINE__, Order::secondBeforeTheLine, 0, 0, 0, onlyLines({stopping0, again0})},
      {__LINE__, Order::secondBeforeTheLine, 7, 7, 1, onlyLines({stopping7, again7})},
      // Delivered but not yet reported counts as outstanding, not as lost.
      {__LINE__, Order::flushEnds, 7, 0, 0, onlyLines({stopping7})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EXIT(
        {
          StopReport report([&] { return StopReport::Counts{c.outstanding, c.undelivered}; });
          report.signalled(SIGTERM);
          if (c.order != Order::secondBeforeTheLine) report.stopping();
          if (c.order == Order::flushEnds) report.flushed();
          report.again(SIGINT);
        },
        ::testing::ExitedWithCode(c.status), c.lines);
  }
}

// The cycle and a second signal at the same moment: one of them ends the process, the
// first line comes before any other and only once, and the status is 0.
TEST(StopReportDeathTest, TheCycleAndASecondSignalAtOnceEndItOnceInOrder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EXIT(
        {
          StopReport report([] { return StopReport::Counts{}; });
          report.signalled(SIGTERM);
          std::atomic<bool> go{false};
          std::thread signals([&] {
            while (!go.load()) {
            }
            report.again(SIGINT);
          });
          go.store(true);
          report.stopping();
          report.flushed();
        },
        ::testing::ExitedWithCode(0),
        "^[^\n]*msg=\"received SIGTERM: stopping, 0 records outstanding\"[^\n]*\n"
        "([^\n]*level=info msg=\"received SIGINT again: stopping at once, 0 records "
        "undelivered\"[^\n]*\n)?$");
  }
}

}  // namespace
}  // namespace florim
