// The scrape cycle: its start (a first connection that fails ends the process at the
// first wait, with the connection's error as the fatal line), its timer, its wait on
// the two error queues, and the scrape pass with its limits.
#include "cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kafka/delivery_watch.h"
#include "kafka_testing.h"
#include "log_capture.h"
#include "ports.h"
#include "time_limits.h"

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
    // The first tick and the next are an hour away, so only the error on quit can end
    // the first wait; a wait deaf to it meets the alarm instead, and dies of SIGALRM.
    EXPECT_EXIT(
        {
          ::alarm(static_cast<unsigned>(test::kHang.count()));
          scrapeLoop(c.settings, {}, 1h, 1h);
        },
        ::testing::ExitedWithCode(1), c.fatal);
  }
}

TEST(DeadlineAfter, HoldsAtTheEndOfTheClockAndNeverPausesForZeroOrLess) {
  using std::chrono::nanoseconds;
  const auto now = CycleClock::now();
  const auto end = CycleClock::time_point::max();
  struct Case {
    int line;
    CycleClock::time_point from;
    nanoseconds wait;
    CycleClock::time_point want;
  } cases[] = {
      {__LINE__, now, 5s, now + 5s},
      {__LINE__, now, 0s, now},
      {__LINE__, now, -1s, now},
      {__LINE__, now, nanoseconds::min(), now},
      {__LINE__, now, nanoseconds::max(), end},  // start-up's clamp of a huge period
      {__LINE__, end - 2s, 1s, end - 1s},
      {__LINE__, end - 1s, 1s, end},
      {__LINE__, end - 1s, 2s, end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(deadlineAfter(c.from, c.wait), c.want);
  }
}

// Every wait here either has something ready or a deadline an hour or more away: a
// wait that misses what should end it hangs, and its watchdog fails the test.
TEST(NextWake, TakesWhatIsReadyAndOtherwiseWaitsForTheDeadline) {
  const auto far = [] { return deadlineAfter(CycleClock::now(), std::chrono::hours(1)); };
  {
    // A queued scrape error ends the wait at once, however far the deadline.
    ErrorQueue quit(kErrorRoom), cont(kErrorRoom);
    ASSERT_TRUE(cont.tryPush(Error{"e1"}));
    ASSERT_TRUE(cont.tryPush(Error{"e2"}));
    const test::Watchdog watchdog("a wait with scrape errors queued");
    Wake w = nextWake(quit, cont, far());
    EXPECT_EQ(w.kind, Wake::Kind::scrapeError);
    EXPECT_EQ(w.error.text, "e1");
    EXPECT_EQ(nextWake(quit, cont, far()).error.text, "e2");
  }
  {
    // A fatal error that arrives during a wait without end ends it.
    ErrorQueue quit(kErrorRoom), cont(kErrorRoom);
    std::thread writer([&] {
      std::this_thread::sleep_for(100ms);
      quit.push(Error{"Delivery failed"});
    });
    const test::Watchdog watchdog("a wait without end, given a fatal error");
    Wake w = nextWake(quit, cont, deadlineAfter(CycleClock::now(), std::chrono::nanoseconds::max()));
    writer.join();
    EXPECT_EQ(w.kind, Wake::Kind::fatal);
    EXPECT_EQ(w.error.text, "Delivery failed");
  }
  {
    // A stop requested during a wait without end ends it; a fatal error wins over it.
    ErrorQueue quit(kErrorRoom), cont(kErrorRoom);
    std::stop_source stop;
    std::thread signaller([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    const test::Watchdog watchdog("a wait without end, given a stop");
    EXPECT_EQ(nextWake(quit, cont, deadlineAfter(CycleClock::now(), std::chrono::nanoseconds::max()),
                       stop.get_token())
                  .kind,
              Wake::Kind::stop);
    signaller.join();
    ASSERT_TRUE(cont.tryPush(Error{"scrape"}));
    EXPECT_EQ(nextWake(quit, cont, far(), stop.get_token()).kind, Wake::Kind::stop);
    ASSERT_TRUE(quit.tryPush(Error{"Delivery failed"}));
    EXPECT_EQ(nextWake(quit, cont, far(), stop.get_token()).kind, Wake::Kind::fatal);
  }
  {
    // Nothing ready: the timer runs its whole duration; a past deadline expires at once.
    ErrorQueue quit(kErrorRoom), cont(kErrorRoom);
    const auto start = CycleClock::now();
    EXPECT_EQ(nextWake(quit, cont, start + 200ms).kind, Wake::Kind::tick);
    EXPECT_GE(CycleClock::now() - start, 200ms);
    const test::Watchdog watchdog("a wait whose deadline has passed");
    EXPECT_EQ(nextWake(quit, cont, deadlineAfter(CycleClock::now(), 0s)).kind, Wake::Kind::tick);
  }
}

TEST(NextWake, ServesInSlicesAndLooksAtTheStopAndQuitAfterEach) {
  // A stop is seen within a slice: however far the deadline, the wait serves for at
  // most kServeSlice at a time and looks at the stop and at quit after each slice. The
  // stand-in server counts the slices and serves without waiting, so the clock plays
  // no part, except in the last case.
  const auto far = [] { return deadlineAfter(CycleClock::now(), std::chrono::hours(1)); };
  const int slice = static_cast<int>(kServeSlice.count());
  struct Case {
    int line;
    bool fatal;  // the third slice puts an error on quit, as the delivery watch does
  } cases[] = {{__LINE__, false}, {__LINE__, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ErrorQueue quit(kErrorRoom), cont(kErrorRoom);
    std::stop_source stop;
    std::vector<int> slices;
    const ServeSlice serve = [&](int waitMs) {
      slices.push_back(waitMs);
      if (slices.size() < 3) return;
      if (c.fatal)
        (void)quit.tryPush(Error{"Delivery failed"});
      else
        stop.request_stop();
    };
    const test::Watchdog watchdog("a wait that is told to end in its third slice");
    const Wake w = nextWake(quit, cont, far(), stop.get_token(), serve);
    EXPECT_EQ(w.kind, c.fatal ? Wake::Kind::fatal : Wake::Kind::stop);
    EXPECT_THAT(slices, ::testing::ElementsAre(slice, slice, slice));
  }
  // A deadline nearer than a slice is served up to, not past.
  ErrorQueue quit(kErrorRoom), cont(kErrorRoom);
  std::vector<int> slices;
  const ServeSlice serve = [&](int waitMs) {
    slices.push_back(waitMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  };
  EXPECT_EQ(nextWake(quit, cont, deadlineAfter(CycleClock::now(), 30ms), {}, serve).kind,
            Wake::Kind::tick);
  ASSERT_FALSE(slices.empty());
  EXPECT_THAT(slices, ::testing::Each(::testing::AllOf(::testing::Ge(0), ::testing::Le(30))));
}

TEST(NextWake, ServesTheProducerWhileItWaits) {
  // The delivery watch runs on the cycle's thread while it waits: a failed delivery
  // ends the wait with its error, long before the deadline.
  test::MockCluster mock;
  mock.createTopic("failing", 1);
  mock.failProduce(1, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  ErrorQueue quit(kErrorRoom), cont(kErrorRoom);
  auto created =
      Producer::create({{"bootstrap.servers", mock.bootstraps()}}, watchDeliveries(quit));
  ASSERT_TRUE(created.ok()) << created.error().text;
  Producer& producer = *created.value();
  test::StdoutCapture out;
  ASSERT_EQ(producer.produce("failing", "a"), Produced::queued);
  {
    const test::Watchdog watchdog("a wait an hour long, given a failed delivery");
    const Wake w =
        nextWake(quit, cont, deadlineAfter(CycleClock::now(), std::chrono::hours(1)), {}, &producer);
    EXPECT_EQ(w.kind, Wake::Kind::fatal);
    EXPECT_EQ(w.error.text, "Broker: Message size too large");
  }
  EXPECT_THAT(out.finish(), ::testing::StartsWith("Delivery failed: failing[0]@"));

  // A stop ends such a wait: the slices themselves are counted above.
  std::stop_source stop;
  std::thread signaller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  {
    const test::Watchdog watchdog("a wait an hour long, given a stop");
    EXPECT_EQ(nextWake(quit, cont, deadlineAfter(CycleClock::now(), std::chrono::hours(1)),
                       stop.get_token(), &producer)
                  .kind,
              Wake::Kind::stop);
  }
  signaller.join();
  // and with nothing ready the timer runs its whole duration
  const auto start = CycleClock::now();
  EXPECT_EQ(nextWake(quit, cont, start + 250ms, {}, &producer).kind, Wake::Kind::tick);
  EXPECT_GE(CycleClock::now() - start, 250ms);
}

std::unique_ptr<Producer> producerTo(uint16_t port, std::map<std::string, std::string> more = {}) {
  more["bootstrap.servers"] = "127.0.0.1:" + std::to_string(port);
  auto created = Producer::create(more);
  EXPECT_TRUE(created.ok()) << created.error().text;
  return created.ok() ? std::move(created.value()) : nullptr;
}

std::vector<std::string> messagesAt(const std::vector<test::LogLine>& lines,
                                    const std::string& level) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.level == level) out.push_back(l.msg);
  return out;
}

TEST(ScrapePass, LogsEveryErrorButQueuesOnlyWhatFitsWithoutWaiting) {
  // Seven enabled targets whose pages cannot be fetched, and one disabled one.
  const test::ClosedPort closed, closedBroker;
  const std::string dead = closed.text();
  const auto target = [&](const std::string& path) {
    return scraper::ScrapeMetrics("", "http://127.0.0.1:" + dead + path, "t", R"({"a":"b"})", "",
                                  "node");
  };
  TargetSet pushScrapers;
  for (int i = 0; i < 7; ++i) pushScrapers.emplace(target("/" + std::to_string(i)), true);
  pushScrapers.emplace(target("/off"), false);
  std::unique_ptr<Producer> producer = producerTo(closedBroker.port());
  ASSERT_NE(producer, nullptr);

  ErrorQueue cont(kErrorRoom);  // as the cycle makes it
  scraper::ScrapeSession session;
  const auto lines = test::captureLog([&] {
    // A pass that waited for room in cont would wait for ever: only the cycle takes.
    const test::Watchdog watchdog("a pass with more scrape errors than cont has room for");
    scrape(pushScrapers, producer.get(), session, cont);
  });

  EXPECT_THAT(messagesAt(lines, "debug"), ::testing::Contains("scraping 8 endpoints"));
  // Every failure is logged once by the pass, with the error and the whole target.
  std::vector<std::string> errors, paths;
  for (const std::string& msg : messagesAt(lines, "error")) {
    if (!msg.starts_with("Scrape error: ")) continue;
    const std::size_t sep = msg.find(", { http://127.0.0.1:" + dead + "/");
    ASSERT_NE(sep, std::string::npos) << msg;
    errors.push_back(msg.substr(14, sep - 14));
    const std::string rest = msg.substr(sep + 2);
    EXPECT_THAT(rest, ::testing::MatchesRegex(
                          R"(\{ http://127\.0\.0\.1:[0-9]+/[0-6] t \{"a":"b"\}  node\})"));
    paths.push_back(rest.substr(rest.rfind('/'), 2));
  }
  ASSERT_EQ(errors.size(), 7u);
  std::sort(paths.begin(), paths.end());
  EXPECT_THAT(paths, ::testing::ElementsAre("/0", "/1", "/2", "/3", "/4", "/5", "/6"));
  // The first five wait in cont for the cycle, in order; the rest were dropped.
  ASSERT_EQ(cont.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(cont.tryPop()->text, errors[i]);
  EXPECT_FALSE(producer->gaveUp());
}

TEST(ScrapePass, StopsWhenTheProducerGivesUpOnAFullQueue) {
  // Nothing listens at the broker's address, so records stay in a local queue with
  // room for five; each page has twenty.
  auto standin = test::ChildProcess::start(
      {STANDIN_BIN, "--port", "0", "--metrics-file", "/dev/null", "--metrics-lines", "20"});
  ASSERT_NE(standin, nullptr);
  const std::string listening = standin->readLine(10s).value_or("");
  ASSERT_TRUE(listening.starts_with("listening on ")) << listening;
  const std::string base = "http://" + listening.substr(13);
  const test::ClosedPort closedBroker;
  std::unique_ptr<Producer> producer =
      producerTo(closedBroker.port(), {{"queue.buffering.max.messages", "5"}});
  ASSERT_NE(producer, nullptr);
  // A delivery failure is pending (the delivery watch has said so), so waiting for room would
  // only delay the end.
  producer->giveUp();
  EXPECT_FALSE(producer->gaveUp());

  TargetSet pushScrapers;
  for (const char* path : {"/metrics", "/cluster-metrics"})
    pushScrapers.emplace(scraper::ScrapeMetrics("", base + path, "t", "{}", "", "node"), true);
  ErrorQueue cont(kErrorRoom);
  scraper::ScrapeSession session;
  const auto lines = test::captureLog([&] {
    // Nothing frees room in the queue: a produce that waited for it would wait for ever.
    const test::Watchdog watchdog("a pass into a full queue with a fatal error pending");
    scrape(pushScrapers, producer.get(), session, cont);
  });
  EXPECT_TRUE(producer->gaveUp());
  // One page was fetched and given up; the other was not fetched at all.
  const std::vector<std::string> infos = messagesAt(lines, "info");
  EXPECT_EQ(
      std::count_if(infos.begin(), infos.end(),
                    [](const std::string& m) { return m.starts_with("read 21 lines from "); }),
      1);
  const std::vector<std::string> errors = messagesAt(lines, "error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "Scrape pass stopped after 1 of 2 targets: a fatal error is pending");
  for (const std::string& e : errors) EXPECT_FALSE(e.starts_with("Scrape error")) << e;
  EXPECT_TRUE(cont.empty());
}

}  // namespace
}  // namespace florim
