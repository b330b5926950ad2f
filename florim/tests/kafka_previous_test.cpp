// florim against the older Kafka line (the pom's previous version, 3.x) with SASL
// (SCRAM-SHA-512) over TLS: every record of a pass delivered byte for byte, and a
// clean stop. The other real-Kafka tests run the current line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <string>

#include "kafka_e2e.h"

namespace florim {
namespace {

using namespace std::chrono_literals;
using test::Florim;
using test::LogLine;

// One account serves three places that must agree: the broker's user list, the access grant and
// florim's login flags.
const test::KafkaUser kPusher{"pusher", "pusher-secret"};

// The grant has to be in place before florim starts, and the hour-long scrape period keeps a
// second pass out of the test, so the topics hold the records of one pass when they are read back.
TEST(KafkaPrevious, DeliversAPassOverTlsWithScramAndStopsCleanly) {
  const test::KafkaJars jars = test::findKafkaJars(true);
  ASSERT_EQ(jars.error, "");
  EXPECT_THAT(jars.dir, ::testing::HasSubstr("/kafka/3.")) << "not the older line";
  test::TestFolder folder("kafka-previous");
  test::KafkaOptions options;
  options.tls = true;
  options.users = {kPusher};
  options.previous = true;
  test::KafkaCluster kafka(folder.path(), options);
  ASSERT_EQ(kafka.error(), "");
  ASSERT_TRUE(kafka.createTopics({{"prev_metrics", 3}, {"prev_blobs", 1}}));
  // The pusher gets no Read right, which is why the topics are read back as kKafkaAdmin below.
  const test::RunResult granted = kafka.tool(
      kafka.aclCommand(),
      test::grant(kafka, kPusher.name, {"Write", "Describe"}, {"prev_metrics", "prev_blobs"}));
  ASSERT_EQ(granted.status, 0) << granted.out;

  test::Standin page = test::startPageStandin();
  ASSERT_FALSE(page.port.empty());
  // Taken before florim starts, as `end` is taken after it stops, so the two enclose the whole
  // pass.
  const std::time_t begin = std::time(nullptr);
  Florim florim({"--org=prev", "--kafka.bootstrap=" + kafka.secureBootstrap(),
                 "--kafka.protocol=sasl_ssl", "--sasl.mechanism=SCRAM-SHA-512",
                 "--kafka.user=" + kPusher.name,
                 "--kafka.password-file=" +
                     test::secretFile(folder.path(), "password", kPusher.password),
                 "--kafka.ssl-ca=" + kafka.caFile(), "--monitor.hosts=127.0.0.1",
                 "--cluster.name=prev", "--tessel.ma.ports=" + page.port,
                 "--scrape.period=3600", "--log.level=debug"});
  ASSERT_TRUE(florim.started());
  // A refused login or grant fails here with the client's own message instead of as a bare timeout
  // later; a good run finds no such line.
  const std::optional<LogLine> refused = florim.waitFor("rdkafka ", 3s, "error");
  ASSERT_FALSE(refused) << "the broker refused florim: " << refused->msg;
  ASSERT_TRUE(florim.waitFor("Flushing", 30s)) << florim.dump();
  // Counts afresh over the whole log at each call; the prefix fits both prev_metrics and
  // prev_blobs. These lines are logged at debug level, hence the --log.level flag.
  const auto reported = [&] {
    return std::count_if(florim.lines().begin(), florim.lines().end(), [](const LogLine& l) {
      return l.msg.starts_with("event report prev_");
    });
  };
  // Seven is the total over both topics. Waiting for it before the stop shows that the reports
  // came while florim was still running.
  ASSERT_TRUE(florim.waitUntil([&](const LogLine&) { return reported() == 7; }, 20s))
      << florim.dump();
  const std::time_t end = test::stopCleanly(florim);

  // Whole contents are compared, with one copy expected, so a lost, altered or doubled record
  // fails.
  EXPECT_EQ(test::masked(kafka.consume("prev_metrics", test::kKafkaAdmin), -1, begin, end),
            test::repeated(test::pageMetricRecords("prev"), 1));
  EXPECT_EQ(test::masked(kafka.consume("prev_blobs", test::kKafkaAdmin), -2, begin, end),
            test::repeated(test::pageSampleRecords("prev"), 1));
}

}  // namespace
}  // namespace florim
