// The system-logger client against a datagram socket that the test listens on.
#include "log/syslog_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "syslog_listener.h"

namespace florim::log {
namespace {

// Runs the real client against a listener in a fresh directory, so each test compares whole
// datagrams byte for byte. The time zone is forced to UTC because the expected stamps are fixed
// texts for given epoch seconds, and a failed bind ends the test in SetUp before its body runs.
class SyslogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener.ok());
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  test::SyslogListener listener;
  // Client and test share one process, so this is the number expected between the brackets.
  const std::string pid = std::to_string(::getpid());
};

TEST_F(SyslogWriterTest, FramesWithFacilityAndSeverity) {
  auto w = SyslogWriter::connect(listener.path(), 16 + 7, "bob");
  ASSERT_TRUE(w.ok()) << w.error().text;
  struct Case {
    int line;
    SyslogSeverity severity;
    std::time_t when;
    std::string want;
  };
  const Case cases[] = {
      // local7 (23) * 8 + crit (2) = 186; single-digit days are padded with a space
      {__LINE__, SyslogSeverity::crit, 1714521600, "<186>May  1 00:00:00 bob[" + pid + "]: m"},
      {__LINE__, SyslogSeverity::debug, 1703255045, "<191>Dec 22 14:24:05 bob[" + pid + "]: m"},
      {__LINE__, SyslogSeverity::notice, 1704067199, "<189>Dec 31 23:59:59 bob[" + pid + "]: m"},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, since all rows fail on the same lines.
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(w->send(c.severity, "m", c.when).ok());
    EXPECT_EQ(listener.receive(), c.want);
  }
}

TEST_F(SyslogWriterTest, LocalZeroFacility) {
  auto w = SyslogWriter::connect(listener.path(), 16, "app");
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->send(SyslogSeverity::info, "hello world", 0).ok());
  // Facility 16 * 8 + info (6) = 134, and time 0 is the first second of 1970.
  EXPECT_EQ(listener.receive(), "<134>Jan  1 00:00:00 app[" + pid + "]: hello world");
}

TEST_F(SyslogWriterTest, ConnectFailsWithoutListener) {
  // The directory exists and only the file is absent, which gives this exact error text.
  std::string missing = listener.dir() + "/nothing";
  auto w = SyslogWriter::connect(missing, 16, "app");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text, "connect " + missing + ": No such file or directory");
}

TEST_F(SyslogWriterTest, ReconnectsAfterRestartAndReportsWhenGone) {
  auto w = SyslogWriter::connect(listener.path(), 16, "app");
  ASSERT_TRUE(w.ok());
  // The new socket has the same path, but the client's connection still points at the closed one,
  // so this send passes only if the client connects again.
  listener.restart();
  ASSERT_TRUE(w->send(SyslogSeverity::info, "after restart", 0).ok());
  EXPECT_EQ(listener.receive(), "<134>Jan  1 00:00:00 app[" + pid + "]: after restart");

  // With the socket file gone, connecting again fails too, and send must hand back that connect
  // error.
  listener.stop();
  Status s = w->send(SyslogSeverity::info, "lost", 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "connect " + listener.path() + ": No such file or directory");
}

}  // namespace
}  // namespace florim::log
