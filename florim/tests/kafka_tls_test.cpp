// florim against one Apache Kafka broker with SASL (SCRAM-SHA-512) over TLS, its
// authorizer on and no topic made on first use: delivery as configured and in the
// hosted mode, refused credentials and certificates, a denied topic and a missing one.
// The broker starts once for the whole program; each case has topics of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kafka_e2e.h"

namespace florim {
namespace {

using namespace std::chrono_literals;
using test::Florim;
using test::KafkaCluster;
using test::LogLine;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Not florim's default user, "pusher": a login that works shows that --kafka.user is
// the name florim logs in with.
const test::KafkaUser kPusher{"metrics", "pusher-secret"};
const test::KafkaUser kHostedUser{"hosted_user", "hosted-secret"};

class KafkaTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<test::TestFolder>("kafka-tls");
    test::KafkaOptions options;
    options.tls = true;
    options.hostedPort = true;
    options.users = {kPusher, kHostedUser};
    kafka_ = std::make_unique<KafkaCluster>(folder_->path(), options);
    if (!kafka_->error().empty()) return;
    // Topics: as configured (e2e), hosted, a denied one (deny_blobs); gone_* are missing.
    if (!kafka_->createTopics({{"e2e_metrics", 3}, {"e2e_blobs", 1}, {"hosted_metrics", 1},
                               {"hosted_blobs", 1}, {"deny_metrics", 1}, {"deny_blobs", 1}})) {
      setupError_ = "topics were not created";
      return;
    }
    const std::vector<std::vector<std::string>> grants = {
        test::grant(*kafka_, kPusher.name, {"Write", "Describe"},
              {"e2e_metrics", "e2e_blobs", "deny_metrics", "gone_metrics", "gone_blobs"}),
        test::grant(*kafka_, kPusher.name, {"Describe"}, {"deny_blobs"}),
        test::grant(*kafka_, kHostedUser.name, {"Write", "Describe"},
              {"hosted_metrics", "hosted_blobs"}),
    };
    std::vector<test::RunResult> results(grants.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < grants.size(); ++i)
      threads.emplace_back(
          [&, i] { results[i] = kafka_->tool(kafka_->aclCommand(), grants[i]); });
    for (std::thread& t : threads) t.join();
    for (const test::RunResult& r : results)
      if (r.status != 0) setupError_ += "granting access failed:\n" + r.out;
  }

  static void TearDownTestSuite() {
    kafka_.reset();
    folder_.reset();
  }

  void SetUp() override {
    ASSERT_EQ(kafka_->error(), "");
    ASSERT_EQ(setupError_, "");
  }

  // florim as configured: SASL over TLS as `user`, the password from a file.
  static std::vector<std::string> configured(const std::string& org, const std::string& bootstrap,
                                             const std::string& password,
                                             const std::string& ca) {
    return {"--org=" + org,
            "--kafka.bootstrap=" + bootstrap,
            "--kafka.protocol=sasl_ssl",
            "--sasl.mechanism=SCRAM-SHA-512",
            "--kafka.user=" + kPusher.name,
            "--kafka.password-file=" +
                test::secretFile(folder_->path(), org + "-password", password),
            "--kafka.ssl-ca=" + ca,
            "--monitor.hosts=127.0.0.1",
            "--cluster.name=" + org};
  }

  static std::unique_ptr<test::TestFolder> folder_;
  static std::unique_ptr<KafkaCluster> kafka_;
  static std::string setupError_;
};

std::unique_ptr<test::TestFolder> KafkaTls::folder_;
std::unique_ptr<KafkaCluster> KafkaTls::kafka_;
std::string KafkaTls::setupError_;

// The delivery reports florim logged so far for topics starting with `prefix`.
std::size_t reports(const Florim& florim, const std::string& prefix) {
  return std::count_if(florim.lines().begin(), florim.lines().end(), [&](const LogLine& l) {
    return l.msg.starts_with("event report " + prefix);
  });
}

TEST_F(KafkaTls, DeliversTwoPassesByteForByte) {
  test::Standin page = test::startPageStandin();
  ASSERT_FALSE(page.port.empty());
  std::vector<std::string> args =
      configured("e2e", kafka_->secureBootstrap(), kPusher.password, kafka_->caFile());
  args.insert(args.end(),
              {"--tessel.ma.ports=" + page.port, "--scrape.period=4", "--log.level=debug"});
  const std::time_t begin = std::time(nullptr);
  Florim florim(args);
  ASSERT_TRUE(florim.started());
  // With the right password and CA the connection takes no error line: a refusal shows
  // within a second or two, well before the first tick.
  const std::optional<LogLine> refused = florim.waitFor("rdkafka ", 3s, "error");
  ASSERT_FALSE(refused) << "the broker refused florim: " << refused->msg;
  ASSERT_TRUE(florim.waitFor("Flushing", 30s)) << florim.dump();
  ASSERT_TRUE(florim.waitFor("Flushing", 30s)) << florim.dump();
  // Every record of both passes reported delivered, then a stop, long before a third pass.
  ASSERT_TRUE(florim.waitUntil([&](const LogLine&) { return reports(florim, "e2e_") == 14; }, 20s))
      << florim.dump();
  const std::time_t end = test::stopCleanly(florim);

  EXPECT_EQ(test::masked(kafka_->consume("e2e_metrics", test::kKafkaAdmin), -1, begin, end),
            test::repeated(test::pageMetricRecords("e2e"), 2));
  EXPECT_EQ(test::masked(kafka_->consume("e2e_blobs", test::kKafkaAdmin), -2, begin, end),
            test::repeated(test::pageSampleRecords("e2e"), 2));
}

TEST_F(KafkaTls, HostedMode) {
  ASSERT_EQ(kafka_->hostedError(), "");
  test::Standin page = test::startPageStandin();
  ASSERT_FALSE(page.port.empty());
  const std::time_t begin = std::time(nullptr);
  Florim florim({"--org=hosted",
                 "--org-secret-file=" +
                     test::secretFile(folder_->path(), "org-secret", kHostedUser.password),
                 "--kafka.ssl-ca=" + kafka_->caFile(), "--monitor.hosts=127.0.0.1",
                 "--tessel.ma.ports=" + page.port, "--cluster.name=hosted",
                 "--scrape.period=3600", "--log.level=debug"},
                FLORIM_HOSTED_LOCALHOST_BIN);
  ASSERT_TRUE(florim.started());
  ASSERT_TRUE(florim.waitFor("Using Tessel cloud analytics endpoint", 10s)) << florim.dump();
  ASSERT_TRUE(florim.waitFor("pushing to localhost:9095", 10s)) << florim.dump();
  const std::optional<LogLine> refused = florim.waitFor("rdkafka ", 3s, "error");
  ASSERT_FALSE(refused) << "the broker refused florim: " << refused->msg;
  ASSERT_TRUE(florim.waitFor("Flushing", 30s)) << florim.dump();
  ASSERT_TRUE(florim.waitUntil([&](const LogLine&) { return reports(florim, "hosted_") == 7; }, 20s))
      << florim.dump();
  florim.signal(SIGTERM);
  EXPECT_EQ(florim.end(20s), 0) << florim.dump();
  const std::time_t end = std::time(nullptr);
  EXPECT_THAT(florim.plain(), ::testing::IsEmpty());
  EXPECT_EQ(test::masked(kafka_->consume("hosted_metrics", test::kKafkaAdmin), -1, begin, end),
            test::repeated(test::pageMetricRecords("hosted"), 1));
  EXPECT_EQ(test::masked(kafka_->consume("hosted_blobs", test::kKafkaAdmin), -2, begin, end),
            test::repeated(test::pageSampleRecords("hosted"), 1));
}

// A broker florim cannot talk to: the cause at error level within seconds, florim
// running on with its records outstanding, and a stop that says how many were lost.
TEST_F(KafkaTls, RefusedConnectionIsLoggedAndTheStopCountsTheLoss) {
  struct Case {
    std::string name;
    std::string bootstrap, password, ca;
    std::string cause;  // a pattern for the error line's message
  };
  const Case cases[] = {
      {"wrong-password", kafka_->secureBootstrap(), "not-the-password", kafka_->caFile(),
       "rdkafka FAIL: .*SASL authentication error: Authentication failed during authentication "
       "due to invalid credentials with SASL mechanism SCRAM-SHA-512.*"},
      {"foreign-ca", kafka_->secureBootstrap(), kPusher.password, kafka_->foreignCaFile(),
       "rdkafka FAIL: .*SSL handshake failed: .*certificate verify failed.*"},
      {"other-host", kafka_->wrongHostBootstrap(), kPusher.password, kafka_->caFile(),
       "rdkafka FAIL: .*SSL handshake failed: .*certificate verify failed.*"},
  };
  test::Standin page = test::startPageStandin();
  ASSERT_FALSE(page.port.empty());
  std::vector<std::unique_ptr<Florim>> runs;
  for (const Case& c : cases) {
    std::vector<std::string> args = configured(c.name, c.bootstrap, c.password, c.ca);
    args.insert(args.end(), {"--tessel.ma.ports=" + page.port, "--scrape.period=3600",
                             "--log.level=debug"});
    runs.push_back(std::make_unique<Florim>(args));
    ASSERT_TRUE(runs.back()->started());
  }
  // The rows run side by side, each on a thread of its own that reads its florim's
  // lines as they come: a failed row does not hide the others.
  const auto row = [&](std::size_t i) {
    SCOPED_TRACE(cases[i].name);
    Florim& florim = *runs[i];
    const std::optional<LogLine> cause = florim.waitFor("rdkafka ", 30s, "error");
    ASSERT_TRUE(cause) << florim.dump();
    const double after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - florim.startedAt())
            .count();
    std::printf("%s: after %.1f s: %s\n", cases[i].name.c_str(), after, cause->msg.c_str());
    // Before the first tick, whatever the machine's load: the first connection's.
    for (const LogLine& l : florim.lines())
      EXPECT_FALSE(l.msg.starts_with("scraping ")) << "the cause came after a tick\n" << florim.dump();
    EXPECT_THAT(cause->msg, MatchesRegex(cases[i].cause));
    // It scrapes on, five seconds after its start, and flushes in vain.
    ASSERT_TRUE(florim.waitFor("Flushing", 15s)) << florim.dump();
    florim.signal(SIGTERM);
    const std::optional<LogLine> stopping = florim.waitFor("received SIGTERM: stopping, ", 20s);
    ASSERT_TRUE(stopping) << florim.dump();
    EXPECT_EQ(stopping->msg, "received SIGTERM: stopping, 7 records outstanding");
    EXPECT_EQ(florim.end(30s), 1) << florim.dump();
    ASSERT_FALSE(florim.lines().empty());
    EXPECT_EQ(florim.lines().back().level, "error");
    EXPECT_EQ(florim.lines().back().msg, "stopped with 7 records undelivered");
    EXPECT_THAT(florim.plain(), ::testing::IsEmpty());
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < runs.size(); ++i) threads.emplace_back(row, i);
  for (std::thread& t : threads) t.join();
}

// Delivery refused by the broker: the "Delivery failed" line and the fatal end.
TEST_F(KafkaTls, FailedDeliveryEndsFlorim) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string failed;  // a pattern for the "Delivery failed" line
    std::chrono::seconds within;
  };
  test::Standin page = test::startPageStandin();
  ASSERT_FALSE(page.port.empty());
  std::vector<std::string> deny =
      configured("deny", kafka_->secureBootstrap(), kPusher.password, kafka_->caFile());
  // The topics' absence is the only fault: the plain-text listener, whose user may
  // describe every topic.
  std::vector<std::string> gone = {"--org=gone", "--kafka.bootstrap=" + kafka_->bootstrap(),
                                   "--kafka.protocol=plaintext", "--monitor.hosts=127.0.0.1",
                                   "--cluster.name=gone"};
  const Case cases[] = {
      {"denied topic", deny,
       R"(Delivery failed: deny_blobs\[0\]@[a-z0-9]+\(Broker: Topic authorization failed\))", 30s},
      {"missing topic", gone,
       R"(Delivery failed: gone_(metrics|blobs)\[-1\]@unset\(Broker: Unknown topic or partition\))", 120s},
  };
  std::vector<std::unique_ptr<Florim>> runs;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--tessel.ma.ports=" + page.port, "--scrape.period=3600"});
    runs.push_back(std::make_unique<Florim>(args));
    ASSERT_TRUE(runs.back()->started());
  }
  // The rows run side by side, each on a thread of its own that reads its florim's
  // lines as they come: a failed row does not hide the others.
  const auto row = [&](std::size_t i) {
    SCOPED_TRACE(cases[i].name);
    Florim& florim = *runs[i];
    const std::optional<LogLine> read = florim.waitFor("read ", 15s);
    ASSERT_TRUE(read) << florim.dump();
    const auto scraped = std::chrono::steady_clock::now();
    const std::optional<LogLine> fatal = florim.waitFor("", cases[i].within, "fatal");
    ASSERT_TRUE(fatal) << florim.dump();
    std::printf("%s: the fatal line came %.1f s after the first page was read\n",
                cases[i].name.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - scraped).count());
    EXPECT_EQ(florim.end(10s), 1) << florim.dump();
    ASSERT_FALSE(florim.plain().empty()) << florim.dump();
    for (const std::string& line : florim.plain())
      EXPECT_THAT(line, MatchesRegex(cases[i].failed));
    EXPECT_EQ(florim.lines().back().level, "fatal");
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < runs.size(); ++i) threads.emplace_back(row, i);
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace florim
