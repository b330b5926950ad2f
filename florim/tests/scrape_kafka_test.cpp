// Whole scrapes into librdkafka's mock cluster, read back by a real consumer and
// compared byte for byte: the records of pages served on 127.0.0.1, a page larger than
// the producer's local queue, a record the producer refuses, and a producer that gives up.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_fixture.h"
#include "kafka/producer.h"
#include "kafka_testing.h"
#include "log_capture.h"
#include "ports.h"
#include "record_fixture.h"
#include "scraper/activities_scraper.h"
#include "scraper/metrics_scraper.h"

namespace florim::scraper {
namespace {

using florim::test::consumeAll;
using florim::test::Consumed;
using florim::test::MockCluster;
using florim::test::PageServer;
using florim::test::withTimeAt;
using namespace std::chrono_literals;

constexpr std::string_view kLabel = R"({"push_job":"tessel","host":"db1","cluster":"prod"})";
constexpr std::string_view kClusterLabel =
    R"({"push_job":"tessel","scrape":"db1","cluster":"prod"})";
constexpr std::string_view kSamplesLabel =
    R"({"push_job":"samples","scrape":"db1","cluster":"prod"})";

// Counts the delivery reports the producer serves, failed or not.
struct DeliveryCount {
  long delivered = 0, failed = 0;
  Producer::EventHandler handler() {
    return [this](Producer&, const KafkaEvent& e) {
      if (e.kind == KafkaEvent::Kind::delivery) ++(e.error ? failed : delivered);
    };
  }
};

std::unique_ptr<Producer> producerFor(const std::map<std::string, std::string>& props,
                                      DeliveryCount& deliveries) {
  auto p = Producer::create(props, deliveries.handler());
  if (!p) ADD_FAILURE() << p.error().text;
  return p ? std::move(*p) : nullptr;
}

std::vector<std::string> values(const std::vector<Consumed>& records) {
  std::vector<std::string> out;
  for (const Consumed& c : records) out.push_back(c.value);
  return out;
}

TEST(ScrapeToKafka, RecordsReadBackByteForByte) {
  MockCluster cluster;
  cluster.createTopic("acme_metrics", 1);
  cluster.createTopic("acme_blobs", 1);
  PageServer server;
  const std::string huge = "huge{v=\"" + std::string(1100000, 'h') + "\"} 1";
  server.set("/metrics", {200,
                          "# TYPE requests_total counter\n"
                          "requests_total{code=\"200\",method=\"get\"} 1027\n"
                          "process_open_fds 12\n"
                          "process_open_fds 12 1699999999000\n"
                          "up{instance=\"a\"} 1 1699999999000\n" +
                              huge +
                              "\n"
                              "x{path=\"C:\\\\dir\"} 1\r\n"
                              "q{query=\"a=b\"} 1\n"
                              "x{} 1\n"
                              "open{a=\"1\"}\n"
                              "404 page not found\n"});
  server.set("/cluster-metrics",
             {200,
              "queries_total 5\n",
              {{"X-Tessel-Cluster-Id", "7f3a"}, {"X-Tessel-Cluster-name", "main"}}});
  server.set("/samples", {200, "select 1\n# comment\n\nq\tz\r\n"});

  DeliveryCount deliveries;
  auto producer = producerFor({{"bootstrap.servers", cluster.bootstraps()}}, deliveries);
  ASSERT_TRUE(producer);
  const long long from = florim::test::nowSeconds();
  const ScrapeMetrics metrics("", server.url("/metrics"), "acme_metrics", std::string(kLabel), "",
                              "node");
  const ScrapeMetrics clusterMetrics("", server.url("/cluster-metrics"), "acme_metrics",
                                     std::string(kClusterLabel), "", "cluster");
  const ScrapeSamples samples("", server.url("/samples"), "acme_blobs", std::string(kSamplesLabel),
                              "cluster");
  std::string log;
  {
    test::StderrCapture capture;
    ScrapeSession session;
    for (const Status& s :
         {metrics.Scrape(producer.get(), session), clusterMetrics.Scrape(producer.get(), session),
          samples.Scrape(producer.get(), session)})
      EXPECT_TRUE(s.ok()) << s.error().text;
    log = capture.finish();
    EXPECT_EQ(producer->flush(20000), 0);
    producer->close();
    // Metric records and sample records: 8 + 1 + 3, the huge one refused.
    EXPECT_EQ(deliveries.delivered + deliveries.failed, 12);
    EXPECT_EQ(deliveries.failed, 0);
  }
  const long long to = florim::test::nowSeconds();

  EXPECT_EQ(
      withTimeAt(values(consumeAll(cluster.bootstraps(), "acme_metrics")), -1, from, to),
      (std::vector<std::string>{
          R"(requests_total|{"push_job":"tessel","host":"db1","cluster":"prod","code":"200","method":"get"}|1027|T)",
          R"(process_open_fds|{"push_job":"tessel","host":"db1","cluster":"prod"}|12|T)",
          R"(process_open_fds|{"push_job":"tessel","host":"db1","cluster":"prod"}|12|1699999999000|T)",
          R"(up|{"push_job":"tessel","host":"db1","cluster":"prod","instance":"a"}|1 1699999999000|T)",
          "x|{\"push_job\":\"tessel\",\"host\":\"db1\",\"cluster\":\"prod\",\"path\":\"C:"
          "\\\\\\\\dir\"}|1\r|T",
          R"(q|{"push_job":"tessel","host":"db1","cluster":"prod","query":""a":b"}|1|T)",
          R"(x|{"push_job":"tessel","host":"db1","cluster":"prod"}|1|T)",
          R"(404|{"push_job":"tessel","host":"db1","cluster":"prod"}|page|not|found|T)",
          R"(queries_total|{"push_job":"tessel","scrape":"db1","cluster":"prod","cluster-id":"7f3a","cluster-name":"main"}|5|T)",
      }));
  EXPECT_EQ(withTimeAt(values(consumeAll(cluster.bootstraps(), "acme_blobs")), -2, from, to),
            (std::vector<std::string>{
                "select 1|T|" + std::string(kSamplesLabel),
                "# comment|T|" + std::string(kSamplesLabel),
                "q|z\r|T|" + std::string(kSamplesLabel),
            }));

  // The refused record is logged once, with its size and librdkafka's reason.
  const std::string refused = "record of " + std::to_string(huge.size() + 2 + 51 + 11) +
                              " bytes from " + server.url("/metrics") + " refused: ";
  const std::size_t at = log.find(refused);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(refused, at + 1), std::string::npos) << log;
  EXPECT_NE(log.find("Message size too large", at), std::string::npos) << log;
  EXPECT_NE(log.find("skipped 1 labelled lines with nothing after their labels"),
            std::string::npos);
  EXPECT_NE(log.find("pushed 3 samples"), std::string::npos) << log;
}

// More records than librdkafka's local queue holds (100,000 by default): the producer
// waits for room, and every line arrives. A slow broker makes sure the queue fills up.
// The mock broker keeps at most 5 MB of each partition and drops the oldest records
// beyond that, so the records are spread evenly (no sticky partitioning, which sends a
// burst of records to one partition) over sixteen, about 0.8 MB each.
TEST(ScrapeToKafka, PageLargerThanTheLocalQueue) {
  constexpr int kLines = 120000;
  MockCluster cluster;
  cluster.createTopic("acme_metrics", 16);
  cluster.delayAnswers(150);
  PageServer server;
  std::string page;
  for (int i = 0; i < kLines; ++i)
    page.append("m{i=\"")
        .append(std::to_string(i))
        .append("\"} ")
        .append(std::to_string(i))
        .append("\n");
  server.set("/metrics", {200, page});

  DeliveryCount deliveries;
  auto producer = producerFor(
      {{"bootstrap.servers", cluster.bootstraps()}, {"sticky.partitioning.linger.ms", "0"}},
      deliveries);
  ASSERT_TRUE(producer);
  const long long from = florim::test::nowSeconds();
  {
    const Status s =
        ScrapeMetrics("", server.url("/metrics"), "acme_metrics", std::string(kLabel), "", "node")
            .Scrape(producer.get());
    EXPECT_TRUE(s.ok()) << s.error().text;
    EXPECT_EQ(producer->flush(60000), 0);
    producer->close();
    EXPECT_EQ(deliveries.delivered, kLines);
  }
  auto got = withTimeAt(values(consumeAll(cluster.bootstraps(), "acme_metrics", 60s)), -1, from,
                        florim::test::nowSeconds());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kLines));
  // In the order of the lines: by the number in the value field.
  const auto number = [](const std::string& r) {
    const std::size_t end = r.rfind('|');
    return std::stol(r.substr(r.rfind('|', end - 1) + 1));
  };
  std::sort(got.begin(), got.end(),
            [&](const std::string& a, const std::string& b) { return number(a) < number(b); });
  for (int i = 0; i < kLines; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(got[i], "m|" + std::string(kLabel).substr(0, kLabel.size() - 1) + ",\"i\":\"" + n +
                          "\"}|" + n + "|T");
  }
}

// A producer that gives up on a full queue (a fatal error is pending) ends the page:
// one log line, the scrape itself succeeds, nothing more is produced.
TEST(ScrapeToKafka, AProducerThatGivesUpEndsThePage) {
  PageServer server;
  std::string page;
  for (int i = 0; i < 50; ++i) page += "m" + std::to_string(i) + " 1\n";
  server.set("/metrics", {200, page});
  // Nothing listens there, so the queue of five records never drains.
  const florim::test::ClosedPort closed;
  const std::string nowhere = "127.0.0.1:" + closed.text();
  DeliveryCount deliveries;
  auto producer = producerFor({{"bootstrap.servers", nowhere},
                               {"queue.buffering.max.messages", "5"},
                               {"message.timeout.ms", "1000"}},
                              deliveries);
  ASSERT_TRUE(producer);
  producer->giveUp();
  {
    test::StderrCapture capture;
    const Status s =
        ScrapeMetrics("", server.url("/metrics"), "acme_metrics", std::string(kLabel), "", "node")
            .Scrape(producer.get());
    const std::string log = capture.finish();
    EXPECT_TRUE(s.ok()) << s.error().text;
    const std::string line = "stopped producing the records of " + server.url("/metrics") +
                             " at line 6 of 51: the producer gave up";
    const std::size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("stopped producing", at + 1), std::string::npos) << log;
    (void)producer->flush(3000);
    producer->close();
    EXPECT_EQ(deliveries.delivered + deliveries.failed, 5);
  }
}

}  // namespace
}  // namespace florim::scraper
