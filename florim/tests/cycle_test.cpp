// The scrape cycle's start: a first connection that fails ends the process at the
// first wait, with the connection's error as the fatal line.
#include "cycle.h"

#include <gtest/gtest.h>

#include <chrono>

namespace florim {
namespace {

using namespace std::chrono_literals;

TEST(ScrapeLoopDeathTest, FailedFirstConnectionEndsBeforeTheFirstTick) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Settings hostedWithoutCa;
  hostedWithoutCa.org = "acme";
  hostedWithoutCa.orgPass = "s3";
  hostedWithoutCa.kafkaCA = "/nonexistent-florim/push-ca";
  Settings badProperty;
  badProperty.org = "acme";
  badProperty.kafkaBootstrap = "127.0.0.1:1";
  badProperty.kafkaProtocol = "plaintext";
  badProperty.kafkaDebug = "nonsense";
  struct Case {
    int line;
    Settings settings;
    std::string fatal;  // a pattern: the log line may quote the message
  } cases[] = {
      {__LINE__, hostedWithoutCa, "stat /nonexistent-florim/push-ca: no such file or directory"},
      {__LINE__, badProperty, "Invalid value .*nonsense.* for configuration property .*debug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(scrapeLoop(c.settings, 60s), ::testing::ExitedWithCode(1), c.fatal);
    // The first tick would come after 5 seconds; the error on quit ends the wait first.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
}

}  // namespace
}  // namespace florim
