// florim end to end: the built program against exporter stand-ins, the real host
// metrics exporter and a mock Kafka cluster in its own process, with the records read
// back by a real consumer. Every run waits 5 s for its first tick, so each run serves
// several checks, and the runs are separate tests that can go in parallel.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kafka_testing.h"
#include "log_capture.h"
#include "running_florim.h"
#include "peers.h"
#include "ports.h"
#include "kafka/handles.h"
#include "record_fixture.h"
#include "stop_signals.h"
#include "syslog_listener.h"
#include "time_limits.h"

namespace florim {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using ::testing::HasSubstr;
using test::LogLine;
using ::testing::MatchesRegex;
using test::parseLogLines;

const std::string kTestdata = FLORIM_TESTDATA;

using test::Peer;
using test::startDevbroker;
using test::startStandin;

bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The Debian host metrics exporter on a free loopback port, with a few collectors.
Peer startNodeExporter() {
  const uint16_t port = test::freePort();
  Peer p{ChildProcess::start(
             {"/usr/bin/prometheus-node-exporter",
              "--web.listen-address=127.0.0.1:" + std::to_string(port),
              "--collector.disable-defaults", "--collector.loadavg", "--collector.meminfo"},
             ChildProcess::Stderr::discard),
         "127.0.0.1:" + std::to_string(port)};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (p.process && !accepts(port) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  return p;
}

std::vector<std::string> florim(std::vector<std::string> args) {
  args.insert(args.begin(),
              {FLORIM_BIN, "--log.level=debug", "--log.format=logger:stderr?json=true"});
  return args;
}

std::size_t countMsg(const std::vector<LogLine>& lines, const std::string& msg) {
  return std::count_if(lines.begin(), lines.end(), [&](const LogLine& l) { return l.msg == msg; });
}

// Error lines of the cycle itself: neither the pass's "Scrape error" line nor the
// scrapers' own lines.
std::vector<std::string> bareErrors(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const LogLine& l : lines)
    if (l.level == "error" && !l.msg.starts_with("Scrape error: ") &&
        !l.msg.starts_with("http error ") && !l.msg.starts_with("net error "))
      out.push_back(l.msg);
  return out;
}

// The index of the first line with this message at or after `from`, or npos.
std::size_t find(const std::vector<LogLine>& lines, const std::string& msg, std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].msg == msg) return i;
  return std::string::npos;
}

std::vector<std::string> values(const std::vector<test::Consumed>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.value);
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Two copies of each, sorted: what two ticks produce.
std::vector<std::string> twice(const std::vector<std::string>& v) {
  std::vector<std::string> out = v;
  out.insert(out.end(), v.begin(), v.end());
  return sorted(out);
}

std::vector<std::string> sampleRecords(const std::string& label) {
  // The fixture's non-empty lines, byte for byte: a TAB inside, a leading "#", a
  // backslash and a carriage return all go through unchanged.
  return {"select count(*) from orders where status = ?\t12\t0.004\t<T>\t" + label,
          "# a line that starts with a hash is a sample too\t<T>\t" + label,
          "insert into t values (\"a\\\\b\")\t<T>\t" + label,
          "update x set y = 1\r\t<T>\t" + label};
}

TEST(CycleEndToEnd, ClusterModeTwoTicksWithAFailingExporter) {
  Peer broker = startDevbroker();
  ASSERT_FALSE(broker.address.empty());
  Peer ma = startStandin({"--metrics-file", kTestdata + "/cycle_metrics.prom", "--samples-file",
                          kTestdata + "/cycle_samples.txt", "--cluster-id", "7f3a",
                          "--cluster-name", "main"});
  ASSERT_FALSE(ma.address.empty());
  const test::ClosedPort closed;
  const std::string dead = closed.text();

  const std::time_t begin = std::time(nullptr);
  // Each tick's error is taken at the wait right after its flush, so the second bare
  // error line means that two ticks are flushed; a third tick is a period away.
  test::RunResult r = test::run(
      florim({"--org=e2e", "--kafka.bootstrap=" + broker.address, "--kafka.protocol=plaintext",
              "--monitor.hosts=127.0.0.1", "--tessel.ma.ports=" + ma.port(),
              "--extra.exporter.ports=" + dead, "--cluster.name=e2e", "--scrape.period=2"}),
      [](const std::string&, const std::string& err) {
        return bareErrors(parseLogLines(err)).size() >= 2;
      },
      40s);
  const std::time_t end = std::time(nullptr);
  ASSERT_TRUE(r.killed) << "florim ended by itself with status " << r.status << ":\n" << r.err;
  EXPECT_EQ(r.out, "");
  const std::vector<LogLine> lines = parseLogLines(r.err);

  // The summary names every target once.
  const std::string base = "http://127.0.0.1:" + ma.port();
  const std::string deadUrl = "http://127.0.0.1:" + dead + "/metrics";
  const std::size_t heading = find(lines, "Configured the following scrapers");
  ASSERT_NE(heading, std::string::npos);
  ASSERT_GE(lines.size(), heading + 4);
  EXPECT_EQ(
      sorted({lines[heading + 1].msg, lines[heading + 2].msg, lines[heading + 3].msg}),
      sorted({" - " + base + "/cluster-metrics", " - " + base + "/samples", " - " + deadUrl}));

  // Two ticks, each: the pass, its one scrape error, the flush, then the error again.
  EXPECT_EQ(countMsg(lines, "scraping 3 endpoints"), 2u);
  EXPECT_EQ(countMsg(lines, "Flushing"), 2u);
  const std::string target = "{ " + deadUrl +
                             " e2e_metrics {\"push_job\":\"extras\",\"port\":" + dead +
                             ",\"host\":\"127.0.0.1\",\"cluster\":\"e2e\"}  cluster}";
  std::size_t at = 0;
  for (int tick = 0; tick < 2; ++tick) {
    SCOPED_TRACE(tick);
    at = find(lines, "scraping 3 endpoints", at);
    ASSERT_NE(at, std::string::npos);
    std::size_t scrapeError = at;
    while (scrapeError < lines.size() && !lines[scrapeError].msg.starts_with("Scrape error: "))
      ++scrapeError;
    ASSERT_LT(scrapeError, lines.size());
    const std::string& msg = lines[scrapeError].msg;
    EXPECT_EQ(lines[scrapeError].level, "error");
    ASSERT_TRUE(msg.ends_with(", " + target)) << msg;
    const std::string text = msg.substr(14, msg.size() - 14 - 2 - target.size());
    EXPECT_THAT(text, HasSubstr("127.0.0.1")) << "the fetch error names the address";
    const std::size_t flushing = find(lines, "Flushing", scrapeError);
    ASSERT_NE(flushing, std::string::npos);
    const std::size_t bare = find(lines, text, flushing);
    ASSERT_NE(bare, std::string::npos) << "no bare error line after the flush";
    EXPECT_EQ(lines[bare].level, "error");
    at = bare;
  }
  EXPECT_EQ(bareErrors(lines).size(), 2u);

  // The other targets were scraped on both ticks.
  const std::string tessel =
      R"({"push_job":"tessel","scrape":"127.0.0.1","cluster":"e2e","cluster-id":"7f3a","cluster-name":"main")";
  std::vector<std::string> metrics;
  for (const std::string& v : values(test::consumeAll(broker.address, "e2e_metrics")))
    metrics.push_back(test::maskTime(v, -1, begin, end, "<T>"));
  EXPECT_EQ(
      sorted(metrics),
      twice({"tessel_up\t" + tessel + "}\t1\t<T>",
             "tessel_queries_total\t" + tessel + R"(,"kind":"select","node":"ma"})" + "\t1027\t<T>",
             "tessel_leaves_online\t" + tessel + "}\t4\t1700000000000\t<T>"}));
  std::vector<std::string> samples;
  for (const std::string& v : values(test::consumeAll(broker.address, "e2e_blobs")))
    samples.push_back(test::maskTime(v, -2, begin, end, "<T>"));
  EXPECT_EQ(sorted(samples),
            twice(sampleRecords(R"({"push_job":"samples","scrape":"127.0.0.1","cluster":"e2e"})")));
}

TEST(CycleEndToEnd, NodeModeWithTheHostMetricsExporter) {
  Peer broker = startDevbroker();
  ASSERT_FALSE(broker.address.empty());
  Peer ma = startStandin({"--metrics-file", kTestdata + "/cycle_metrics.prom", "--samples-file",
                          kTestdata + "/cycle_samples.txt", "--role-port", "leaf:3307"});
  ASSERT_FALSE(ma.address.empty());
  Peer host = startNodeExporter();
  ASSERT_TRUE(host.process);
  const test::ClosedPort closed;
  const std::string dead = closed.text();

  const std::time_t begin = std::time(nullptr);
  test::RunResult r = test::run(
      florim({"--org=e2e", "--kafka.bootstrap=" + broker.address, "--kafka.protocol=plaintext",
              "--scrape.mode=node", "--monitor.hosts=127.0.0.1", "--tessel.ma.ports=" + ma.port(),
              "--node.exporter.port=" + host.port(), "--extra.exporter.ports=" + dead,
              "--cluster.name=e2e", "--scrape.period=2"}),
      [](const std::string&, const std::string& err) {
        return bareErrors(parseLogLines(err)).size() >= 2;
      },
      40s);
  const std::time_t end = std::time(nullptr);
  ASSERT_TRUE(r.killed) << "florim ended by itself with status " << r.status << ":\n" << r.err;
  const std::vector<LogLine> lines = parseLogLines(r.err);
  EXPECT_EQ(countMsg(lines, "scraping 4 endpoints"), 2u);

  // The node's Tessel exporter: role and port from its header; samples under "host".
  const std::string tessel =
      R"({"push_job":"tessel","host":"127.0.0.1","cluster":"e2e","role":"leaf","port":3307)";
  const std::string node = R"({"push_job":"node","host":"127.0.0.1","cluster":"e2e"})";
  std::vector<std::string> tesselRecords, nodeNames;
  for (const std::string& v : values(test::consumeAll(broker.address, "e2e_metrics"))) {
    const std::string t = test::maskTime(v, -1, begin, end, "<T>");
    const std::size_t tab = t.find('\t');
    ASSERT_NE(tab, std::string::npos) << t;
    const std::string name = t.substr(0, tab), rest = t.substr(tab + 1);
    if (rest.starts_with(tessel)) {
      tesselRecords.push_back(t);
      continue;
    }
    // Host metrics: the node label, alone or followed by the line's own labels.
    ASSERT_TRUE(rest.starts_with(node) || rest.starts_with(node.substr(0, node.size() - 1) + ","))
        << t;
    nodeNames.push_back(name);
  }
  EXPECT_EQ(
      sorted(tesselRecords),
      twice({"tessel_up\t" + tessel + "}\t1\t<T>",
             "tessel_queries_total\t" + tessel + R"(,"kind":"select","node":"ma"})" + "\t1027\t<T>",
             "tessel_leaves_online\t" + tessel + "}\t4\t1700000000000\t<T>"}));
  EXPECT_EQ(std::count(nodeNames.begin(), nodeNames.end(), "node_load1"), 2);
  EXPECT_EQ(std::count(nodeNames.begin(), nodeNames.end(), "node_memory_MemTotal_bytes"), 2);

  std::vector<std::string> samples;
  for (const std::string& v : values(test::consumeAll(broker.address, "e2e_blobs")))
    samples.push_back(test::maskTime(v, -2, begin, end, "<T>"));
  EXPECT_EQ(sorted(samples),
            twice(sampleRecords(R"({"push_job":"samples","host":"127.0.0.1","cluster":"e2e"})")));
}

TEST(CycleEndToEnd, DeliveryFailureEndsTheProcessAfterTheTick) {
  Peer broker = startDevbroker({"--fail-produce", "1"});
  ASSERT_FALSE(broker.address.empty());
  Peer ma = startStandin({});
  ASSERT_FALSE(ma.address.empty());

  // With a one-second period a second tick would come well within the time limit.
  test::RunResult r = test::run(
      florim({"--org=e2e", "--kafka.bootstrap=" + broker.address, "--kafka.protocol=plaintext",
              "--monitor.hosts=127.0.0.1", "--tessel.ma.ports=" + ma.port(), "--scrape.period=1"}),
      {}, 40s);
  ASSERT_FALSE(r.killed) << r.err;
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(r.out.empty());
  std::istringstream out(r.out);
  for (std::string line; std::getline(out, line);)
    EXPECT_THAT(line,
                MatchesRegex(R"(Delivery failed: e2e_(metrics|blobs)\[[0-9]+\]@[a-z0-9]+\(.+\))"));

  const std::vector<LogLine> lines = parseLogLines(r.err);
  ASSERT_FALSE(lines.empty());
  // The tick finished its pass and its flush; then the fatal line, and nothing more.
  EXPECT_EQ(countMsg(lines, "scraping 2 endpoints"), 1u);
  const std::size_t flushing = find(lines, "Flushing");
  ASSERT_NE(flushing, std::string::npos);
  EXPECT_EQ(lines.back().level, "fatal");
  EXPECT_EQ(lines.back().msg, "Broker: Message size too large");
  EXPECT_LT(flushing, lines.size() - 1);
  for (const LogLine& l : lines) EXPECT_NE(l.level, "error") << l.msg;
}

TEST(CycleEndToEnd, FailedFirstConnectionEndsBeforeAnyScrape) {
  struct Case {
    int line;
    std::vector<std::string> args;
    std::string fatal;  // a pattern
  };
  const Case cases[] = {
      // Hosted mode without its CA file.
      {__LINE__,
       {"--org-secret=s3", "--kafka.ssl-ca=/nonexistent-florim/push-ca"},
       "stat /nonexistent-florim/push-ca: no such file or directory"},
      // A property librdkafka refuses.
      {__LINE__,
       {"--kafka.bootstrap=127.0.0.1:1", "--kafka.protocol=bogus"},
       R"(.*Invalid value "bogus" for configuration property "security.protocol".*)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--org=e2e", "--monitor.hosts=127.0.0.1"});
    // That the error ends the first wait, before the tick, is ScrapeLoopDeathTest's:
    // its ticks are an hour away, and no clock decides.
    test::RunResult r = test::run(florim(args), {}, test::kHang);
    EXPECT_FALSE(r.killed) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::vector<LogLine> lines = parseLogLines(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, "fatal");
    EXPECT_THAT(lines.back().msg, MatchesRegex(c.fatal));
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_NE(lines[i].level, "fatal");
      EXPECT_FALSE(lines[i].msg.starts_with("scraping")) << lines[i].msg;
    }
  }
}

// Stopping on a signal. The broker answers each request 100 ms late, so a pass over a
// page of 200,000 lines is still producing when the signal comes: librdkafka's local
// queue holds 100,000 records and the rest wait for room.

constexpr int kBigPage = 200000;

// A command to a devbroker on its standard input, answered with "ok".
bool tell(Peer& broker, const std::string& command) {
  return broker.process->write(command + "\n") && broker.process->readLine(10s) == "ok";
}

// Every record the broker ever took on the topic: the sum of its partitions' end
// offsets, which keep counting when the mock broker drops the oldest records.
long endOffsets(const std::string& bootstrap, const std::string& topic, int partitions) {
  char errstr[512];
  KafkaConf conf(rd_kafka_conf_new());
  if (rd_kafka_conf_set(conf.get(), "bootstrap.servers", bootstrap.c_str(), errstr,
                        sizeof errstr) != RD_KAFKA_CONF_OK) {
    ADD_FAILURE() << errstr;
    return -1;
  }
  KafkaHandle consumer(rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr));
  if (!consumer) {
    ADD_FAILURE() << errstr;
    return -1;
  }
  conf.release();
  long sum = 0;
  for (int p = 0; p < partitions; ++p) {
    int64_t low = 0, high = 0;
    if (rd_kafka_resp_err_t err = rd_kafka_query_watermark_offsets(consumer.get(), topic.c_str(), p,
                                                                   &low, &high, 10000)) {
      ADD_FAILURE() << "partition " << p << ": " << rd_kafka_err2str(err);
      return -1;
    }
    sum += high;
  }
  return sum;
}

// florim against the broker, scraping the exporter's page in cluster mode, with its log
// lines on standard output.
test::RunningFlorim runFlorim(const Peer& broker, const Peer& exporter, const std::string& level) {
  return test::RunningFlorim(
      level, {"--org=e2e", "--kafka.bootstrap=" + broker.address, "--kafka.protocol=plaintext",
              "--scrape.mode=cluster", "--tessel.ma.ports=",
              "--extra.exporter.ports=" + exporter.port(), "--monitor.hosts=127.0.0.1",
              "--scrape.period=3600"});
}

// The number in the message after `before`, or -1.
long numberAfter(const std::string& msg, const std::string& before) {
  const std::size_t at = msg.find(before);
  if (at == std::string::npos) return -1;
  return std::atol(msg.c_str() + at + before.size());
}

TEST(CycleEndToEnd, StopSignalInAPassDeliversEveryRecordTaken) {
  struct Case {
    int line;
    int sig;
    std::string level;  // at debug every report has its line: none may hold the stop up
  } cases[] = {
      {__LINE__, SIGTERM, "info"}, {__LINE__, SIGINT, "info"}, {__LINE__, SIGTERM, "debug"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const int sig = c.sig;
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    // The page is twice the local queue, so its second half waits for the broker's
    // answers, each a second late: the page is still being produced at the signal.
    Peer broker = startDevbroker({"--rtt", "1000", "--topic", "e2e_metrics:4"});
    ASSERT_FALSE(broker.address.empty());
    Peer exporter =
        startStandin({"--metrics-file", "/dev/null", "--metrics-lines", std::to_string(kBigPage)});
    ASSERT_FALSE(exporter.address.empty());
    test::RunningFlorim florim = runFlorim(broker, exporter, c.level);
    ASSERT_TRUE(florim.started());

    ASSERT_TRUE(florim.waitFor("read 200001 lines from ", 30s));
    std::this_thread::sleep_for(300ms);
    const auto signalled = std::chrono::steady_clock::now();
    florim.signal(sig);
    EXPECT_EQ(florim.end(test::kHang), 0);
    // The whole stop takes the stop flush's 10 s at most, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s + test::slowed(10s));

    // The page stopped at a record; the records before it are all at the broker.
    const std::string url = "http://" + exporter.address + "/metrics";
    long taken = -1, outstanding = -1;
    for (const LogLine& l : florim.lines()) {
      EXPECT_NE(l.level, "error") << l.msg;
      EXPECT_NE(l.level, "fatal") << l.msg;
      if (l.msg.starts_with("stopped producing the records of " + url + " at line ")) {
        EXPECT_THAT(l.msg, MatchesRegex(".* at line [0-9]+ of 200001: florim is stopping"));
        EXPECT_EQ(l.level, "info");
        taken = numberAfter(l.msg, " at line ") - 1;
      }
      if (l.msg.starts_with("received ")) {
        EXPECT_THAT(l.msg,
                    MatchesRegex("received " + name + ": stopping, [0-9]+ records outstanding"));
        EXPECT_EQ(l.level, "info");
        outstanding = numberAfter(l.msg, ": stopping, ");
      }
    }
    ASSERT_GT(taken, 0) << "no record taken, or the page was not stopped";
    EXPECT_LT(taken, kBigPage);
    EXPECT_GE(outstanding, 0);
    EXPECT_LE(outstanding, taken);
    ASSERT_TRUE(tell(broker, "rtt 0"));
    EXPECT_EQ(endOffsets(broker.address, "e2e_metrics", 4), taken);
  }
}

TEST(CycleEndToEnd, StopSignalWithTheBrokerDown) {
  struct Case {
    int line;
    bool second;  // a second signal during the flush
  } cases[] = {{__LINE__, false}, {__LINE__, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Peer broker = startDevbroker({"--rtt", "100", "--topic", "e2e_metrics:4"});
    ASSERT_FALSE(broker.address.empty());
    Peer exporter =
        startStandin({"--metrics-file", "/dev/null", "--metrics-lines", std::to_string(kBigPage)});
    ASSERT_FALSE(exporter.address.empty());
    test::RunningFlorim florim = runFlorim(broker, exporter, "info");
    ASSERT_TRUE(florim.started());

    ASSERT_TRUE(florim.waitFor("read 200001 lines from ", 30s));
    ASSERT_TRUE(tell(broker, "down"));
    std::this_thread::sleep_for(300ms);
    const auto signalled = std::chrono::steady_clock::now();
    florim.signal(SIGTERM);
    const std::optional<std::string> stopping = florim.waitFor("received SIGTERM: stopping, ", 5s);
    ASSERT_TRUE(stopping);
    const long outstanding = numberAfter(*stopping, ": stopping, ");
    EXPECT_GT(outstanding, 0);
    if (c.second) florim.signal(SIGINT);
    EXPECT_EQ(florim.end(test::kHang), 1);
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_FALSE(florim.lines().empty());
    const LogLine& last = florim.lines().back();
    if (c.second) {
      // The second signal ends the process at once: its line is the last, and the
      // flush never ends with its own.
      for (const LogLine& l : florim.lines()) EXPECT_FALSE(l.msg.starts_with("stopped with ")) << l.msg;
      EXPECT_EQ(last.level, "fatal");
      EXPECT_THAT(
          last.msg,
          MatchesRegex("received SIGINT again: stopping at once, [0-9]+ records undelivered"));
    } else {
      // The flush runs its whole limit: nothing can be delivered.
      EXPECT_GE(took, 9s);
      EXPECT_LT(took, 10s + test::slowed(10s));
      EXPECT_EQ(last.level, "error");
      EXPECT_EQ(last.msg, "stopped with " + std::to_string(outstanding) + " records undelivered");
    }
  }
}

// Two stops in quick succession when nothing is outstanding, as `kill -TERM; kill -TERM`
// or a supervisor that repeats its stop sends them: the first one's line always comes
// first, the second's (when the cycle had not ended the process yet) says that nothing
// was lost, and the status is 0. SIGINT and SIGTERM sent together are both pending at
// once, so the second is taken before the cycle can have written the first line; the
// lower number, SIGINT, is taken first.
TEST(CycleEndToEnd, TwoQuickStopsThatLoseNothingEndWithStatusZero) {
  Peer broker = startDevbroker();
  ASSERT_FALSE(broker.address.empty());
  Peer exporter = startStandin({});
  ASSERT_FALSE(exporter.address.empty());
  struct Case {
    int line;
    int first, second;
    std::chrono::milliseconds gap;
  } cases[] = {
      {__LINE__, SIGINT, SIGTERM, 0ms}, {__LINE__, SIGINT, SIGTERM, 0ms},
      {__LINE__, SIGTERM, SIGTERM, 10ms}, {__LINE__, SIGTERM, SIGTERM, 10ms},
      {__LINE__, SIGTERM, SIGTERM, 1ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    test::RunningFlorim florim = runFlorim(broker, exporter, "debug");
    ASSERT_TRUE(florim.started());
    ASSERT_TRUE(florim.waitFor("Flushing", 30s));
    std::this_thread::sleep_for(500ms);  // the small page's flush is long over
    florim.signal(c.first);
    if (c.gap > 0ms) std::this_thread::sleep_for(c.gap);
    florim.signal(c.second);
    EXPECT_EQ(florim.end(test::kHang), 0);
    std::vector<std::string> stopLines;
    for (const LogLine& l : florim.lines()) {
      EXPECT_NE(l.level, "fatal") << l.msg;
      EXPECT_NE(l.level, "error") << l.msg;
      if (l.msg.starts_with("received ")) {
        EXPECT_EQ(l.level, "info") << l.msg;
        stopLines.push_back(l.msg);
      }
    }
    // Two SIGTERMs may arrive as one, while the first is still pending.
    ASSERT_FALSE(stopLines.empty());
    EXPECT_EQ(stopLines.front(), "received " + std::string(signalName(c.first)) +
                                     ": stopping, 0 records outstanding");
    EXPECT_LE(stopLines.size(), 2u);
    if (stopLines.size() == 2) {
      EXPECT_EQ(stopLines.back(), "received " + std::string(signalName(c.second)) +
                                      " again: stopping at once, 0 records undelivered");
    }
  }
}

TEST(CycleEndToEnd, StopSignalBetweenPassesEndsAtOnce) {
  Peer broker = startDevbroker();
  ASSERT_FALSE(broker.address.empty());
  Peer exporter = startStandin({});
  ASSERT_FALSE(exporter.address.empty());
  test::RunningFlorim florim = runFlorim(broker, exporter, "debug");
  ASSERT_TRUE(florim.started());
  ASSERT_TRUE(florim.waitFor("Flushing", 30s));
  // The flush of a small page is over long before this; the next tick is an hour away,
  // so a wait deaf to the stop hangs.
  std::this_thread::sleep_for(1s);
  const auto signalled = std::chrono::steady_clock::now();
  florim.signal(SIGTERM);
  EXPECT_EQ(florim.end(test::kHang), 0);
  // Nothing is outstanding: the stop's flush, of 10 s at most, ends at once.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 8s);
  ASSERT_FALSE(florim.lines().empty());
  EXPECT_EQ(florim.lines().back().msg, "received SIGTERM: stopping, 0 records outstanding");
  EXPECT_EQ(florim.lines().back().level, "info");
}

TEST(CycleEndToEnd, StopSignalAsThePassFlushesTakesNoLongerThanTheStopFlush) {
  // The broker is down, so the pass's flush would run its whole 5 s; the stop ends it,
  // and only the stop's own flush of 10 s remains.
  Peer broker = startDevbroker({"--topic", "e2e_metrics:4"});
  ASSERT_FALSE(broker.address.empty());
  Peer exporter = startStandin({"--metrics-file", "/dev/null", "--metrics-lines", "1000"});
  ASSERT_FALSE(exporter.address.empty());
  test::RunningFlorim florim = runFlorim(broker, exporter, "debug");
  ASSERT_TRUE(florim.started());
  ASSERT_TRUE(florim.waitFor("pushing to ", 10s));
  ASSERT_TRUE(tell(broker, "down"));
  ASSERT_TRUE(florim.waitFor("Flushing", 30s));
  const auto signalled = std::chrono::steady_clock::now();
  florim.signal(SIGTERM);
  EXPECT_EQ(florim.end(test::kHang), 1);
  const auto took = std::chrono::steady_clock::now() - signalled;
  // The stop's flush runs its 10 s; a pass's flush that held the stop up would add
  // what was left of its 5 s, nearly all of it.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 14s) << "the pass's flush held the stop up";
  ASSERT_FALSE(florim.lines().empty());
  EXPECT_EQ(florim.lines().back().msg, "stopped with 1000 records undelivered");
}

TEST(CycleEndToEnd, AFailedDeliveryEndsFlorimPromptly) {
  // Every produce request fails: the pass's records fail as fast as they are sent, and
  // the process ends at the wait after the pass without spinning in between.
  Peer broker = startDevbroker({"--fail-produce", "1000000", "--topic", "e2e_metrics:4"});
  ASSERT_FALSE(broker.address.empty());
  Peer exporter = startStandin({"--metrics-file", "/dev/null", "--metrics-lines", "100000"});
  ASSERT_FALSE(exporter.address.empty());
  test::RunningFlorim florim = runFlorim(broker, exporter, "info");
  ASSERT_TRUE(florim.started());
  ASSERT_TRUE(florim.waitFor("Delivery failed: e2e_metrics[", 30s));
  const std::optional<std::chrono::milliseconds> atFailure = florim.cpuTime();
  ASSERT_TRUE(atFailure);
  EXPECT_EQ(florim.end(test::kHang), 1);
  // A spin shows in the CPU time, which a busy machine does not stretch: what is left
  // of the pass after the first failure takes about half a second of it; a spin until
  // the flush's limit takes what the machine gives it of those 5 s, all of them on an
  // idle one.
  const std::optional<std::chrono::milliseconds> inAll = florim.cpuTime();
  ASSERT_TRUE(inAll);
  RecordProperty("cpu_ms_after_failure", static_cast<int>((*inAll - *atFailure).count()));
  EXPECT_LT(*inAll - *atFailure, test::slowed(1500ms))
      << "CPU time after the first failed delivery: " << (*inAll - *atFailure).count() << " ms";
  ASSERT_FALSE(florim.lines().empty());
  EXPECT_EQ(florim.lines().back().level, "fatal");
  EXPECT_EQ(florim.lines().back().msg, "Broker: Message size too large");
}

TEST(CycleEndToEnd, AFailedDeliveryIntoAFullQueueGivesThePassUp) {
  // The broker answers five seconds late and fails its first request; the page is three
  // times the local queue of 100,000 records. The queue is full long before the first
  // answers free room, which the next records fill again: the record that then waits
  // for room is given up, since the failure has been reported by then. The pass stops
  // there without its flush, and the process ends at the next wait.
  constexpr int kPage = 300000;
  Peer broker = startDevbroker({"--rtt", "5000", "--fail-produce", "1", "--topic", "e2e_metrics:4"});
  ASSERT_FALSE(broker.address.empty());
  Peer exporter =
      startStandin({"--metrics-file", "/dev/null", "--metrics-lines", std::to_string(kPage)});
  ASSERT_FALSE(exporter.address.empty());
  test::RunningFlorim florim = runFlorim(broker, exporter, "info");
  ASSERT_TRUE(florim.started());
  EXPECT_EQ(florim.end(test::kHang), 1);

  const std::vector<LogLine>& lines = florim.lines();
  const std::string url = "http://" + exporter.address + "/metrics";
  const auto at = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].msg.starts_with(prefix)) return i;
    return lines.size();
  };
  const std::size_t gaveUp = at("stopped producing the records of " + url + " at line ");
  const std::size_t passStopped = at("Scrape pass stopped after ");
  ASSERT_LT(gaveUp, lines.size()) << "no record was given up";
  EXPECT_THAT(lines[gaveUp].msg,
              MatchesRegex(".* at line [0-9]+ of 300001: the producer gave up"));
  EXPECT_LT(numberAfter(lines[gaveUp].msg, " at line "), kPage);
  EXPECT_EQ(lines[gaveUp].level, "error");
  ASSERT_LT(passStopped, lines.size());
  EXPECT_GT(passStopped, gaveUp);
  EXPECT_EQ(lines[passStopped].msg,
            "Scrape pass stopped after 1 of 1 targets: a fatal error is pending");
  EXPECT_EQ(lines.back().level, "fatal");
  EXPECT_EQ(lines.back().msg, "Broker: Message size too large");
}

// librdkafka's own lines: in florim's form and target, filtered by florim's level,
// except the debug output that --kafka.debug asks for by name.

bool hasLine(const std::vector<LogLine>& lines, const std::string& level,
             const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) {
    return l.level == level && l.msg.starts_with(prefix);
  });
}

const std::string kConfWarn =
    "rdkafka CONFWARN: [thrd:app]: Configuration property `sasl.mechanism` set to "
    "`SCRAM-SHA-512` but `security.protocol` is not configured for SASL";

TEST(CycleEndToEnd, LibrdkafkaLinesTakeTheLoggersFormAndLevel) {
  const test::ClosedPort closed;  // the broker refuses every connection
  struct Case {
    int line;
    std::vector<std::string> flags;
    std::vector<std::pair<std::string, std::string>> want, absent;  // level, message prefix
  } cases[] = {
      // The start-up warning of a plain-text mode with a mechanism set, and the failing
      // connections.
      {__LINE__,
       {},
       {{"warning", kConfWarn}, {"error", "rdkafka FAIL: "}},
       {{"debug", "rdkafka "}}},
      // Debug contexts are written below the level; the warning no longer is.
      {__LINE__,
       {"--kafka.debug=broker", "--log.level=error"},
       {{"debug", "rdkafka BROKER: "}, {"error", "rdkafka FAIL: "}},
       {{"warning", "rdkafka "}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = {FLORIM_BIN,
                                     "--org=e2e",
                                     "--kafka.bootstrap=127.0.0.1:" + closed.text(),
                                     "--kafka.protocol=plaintext",
                                     "--monitor.hosts=127.0.0.1",
                                     "--log.format=logger:stderr?json=true"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const test::RunResult r = test::run(
        args,
        [&](const std::string&, const std::string& err) {
          const std::vector<LogLine> lines = parseLogLines(err);
          return std::all_of(c.want.begin(), c.want.end(),
                             [&](const auto& w) { return hasLine(lines, w.first, w.second); });
        },
        20s);
    EXPECT_TRUE(r.killed) << r.err;
    const std::vector<LogLine> lines = parseLogLines(r.err);
    for (const auto& [level, prefix] : c.want) EXPECT_TRUE(hasLine(lines, level, prefix)) << prefix;
    for (const auto& [level, prefix] : c.absent)
      EXPECT_FALSE(hasLine(lines, level, prefix)) << level << " " << prefix;

    // Every line of standard error is one JSON object, librdkafka's included.
    const std::string file = ::testing::TempDir() + "florim_librdkafka_lines.json";
    std::ofstream(file) << r.err;
    const test::RunResult jq =
        test::run({"/usr/bin/jq", "-R", R"(fromjson | has("level") and has("msg"))", file});
    EXPECT_EQ(jq.status, 0) << jq.err;
    EXPECT_EQ(jq.out, [&] {
      std::string all;
      for (std::size_t i = 0; i < test::lineCount(r.err); ++i) all += "true\n";
      return all;
    }());
  }
}

// The librdkafka inside florim: its version once, at debug level, after the start-up
// lines and before the endpoint line; the tests link the same library, which is new
// enough for Kafka 4's SCRAM (the minimum of scripts/librdkafka.pin).
TEST(CycleEndToEnd, LogsItsLibrdkafkaOnceAtDebugLevel) {
  EXPECT_GE(rd_kafka_version(), TESSEL_RDKAFKA_MINIMUM_VERSION) << rd_kafka_version_str();
  const std::string want = std::string("librdkafka ") + rd_kafka_version_str();
  const test::ClosedPort closed;
  for (const std::string level : {"debug", "info"}) {
    SCOPED_TRACE(level);
    const test::RunResult r = test::run(
        {FLORIM_BIN, "--org=e2e", "--kafka.bootstrap=127.0.0.1:" + closed.text(),
         "--kafka.protocol=plaintext", "--monitor.hosts=127.0.0.1", "--log.level=" + level,
         "--log.format=logger:stderr?json=true"},
        [](const std::string&, const std::string& err) {
          return err.find("pushing to ") != std::string::npos;
        },
        20s);
    EXPECT_TRUE(r.killed) << r.err;
    const std::vector<LogLine> lines = parseLogLines(r.err);
    const std::size_t arguments = std::find_if(lines.begin(), lines.end(), [](const LogLine& l) {
                                    return l.msg.starts_with("Arguments [");
                                  }) - lines.begin();
    const std::size_t version = find(lines, want);
    const std::size_t pushing = std::find_if(lines.begin(), lines.end(), [](const LogLine& l) {
                                  return l.msg.starts_with("pushing to ");
                                }) - lines.begin();
    ASSERT_LT(pushing, lines.size()) << r.err;
    EXPECT_EQ(arguments, 2u) << r.err;
    if (level == "info") {
      EXPECT_EQ(version, std::string::npos) << r.err;
      continue;
    }
    ASSERT_NE(version, std::string::npos) << r.err;
    EXPECT_EQ(lines[version].level, "debug");
    EXPECT_GT(version, arguments);
    EXPECT_LT(version, pushing);
    EXPECT_EQ(countMsg(lines, want), 1u);
  }
}

// In a private mount namespace a temporary directory holding the test's socket stands
// in for /dev, so florim finds its system logger at /dev/log.
TEST(CycleEndToEnd, LibrdkafkaLinesReachTheSystemLogger) {
  test::SyslogListener listener;  // its socket is <dir>/log
  ASSERT_TRUE(listener.ok());
  if (::geteuid() != 0 ||
      test::run({"unshare", "-m", "mount", "--bind", listener.dir(), listener.dir()}).status !=
          0) {
    GTEST_SKIP() << "needs unshare -m and bind mounts";
  }
  const test::ClosedPort closed;
  const char* script =
      "set -e; for n in null zero random urandom; do : > \"$0/$n\"; mount --bind \"/dev/$n\" "
      "\"$0/$n\"; done; mount --rbind \"$0\" /dev; exec \"$@\"";
  const test::RunResult r = test::run(
      {"unshare", "-m", "sh", "-c", script, listener.dir(), FLORIM_BIN, "--org=e2e",
       "--kafka.bootstrap=127.0.0.1:" + closed.text(), "--kafka.protocol=plaintext",
       "--monitor.hosts=127.0.0.1", "--log.format=logger:syslog?appname=pusher&local=3"},
      // Standard error gets every line as well; the two may come in either order.
      [](const std::string&, const std::string& err) {
        return err.find("rdkafka FAIL: ") != std::string::npos &&
               err.find("rdkafka CONFWARN: ") != std::string::npos;
      },
      20s);
  ASSERT_TRUE(r.killed) << r.err;
  // local3 (19) * 8 + warning (4) = 156, + error (3) = 155
  bool warned = false, failed = false;
  while (!(warned && failed)) {
    const std::optional<std::string> sent = listener.receive(2000);
    if (!sent) break;
    warned = warned || (sent->starts_with("<156>") && sent->find(kConfWarn) != std::string::npos);
    failed =
        failed || (sent->starts_with("<155>") && sent->find("rdkafka FAIL: ") != std::string::npos);
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(failed);
}

// A tick of a large page finds the memory of the tick before ready: the heap kept for
// the producer's copies of the records and its produce requests, and the size of the
// body, reserved at once. What a tick faults in is the page body, given back after it
// (a fault per 4 KiB), and little else. Faults are counted, not timed, so a busy machine
// changes little; the bound leaves it room (records wait longer for reports there, and
// more of them are in flight at once).
TEST(CycleEndToEnd, TicksOfALargePageReuseTheMemoryOfTheTickBefore) {
  if (test::kSanitized) GTEST_SKIP() << "the sanitizers' allocator keeps freed memory apart";
  Peer broker = startDevbroker({"--topic", "big_metrics:8", "--topic", "big_blobs"});
  ASSERT_FALSE(broker.address.empty());
  // The body, fetched every tick (compressed on the way: the first tick grows it, later
  // ones reserve its size at once).
  constexpr long kLines = 122000;
  constexpr long kBodyBytes = 6322400;
  Peer ma =
      startStandin({"--metrics-file", "/dev/null", "--metrics-lines", std::to_string(kLines)});
  ASSERT_FALSE(ma.address.empty());
  test::RunningFlorim florim(
      "info", {"--org=big", "--kafka.bootstrap=" + broker.address, "--kafka.protocol=plaintext",
               "--monitor.hosts=127.0.0.1", "--tessel.ma.ports=" + ma.port(),
               "--scrape.period=1"});
  ASSERT_TRUE(florim.started());
  const test::Watchdog watchdog("five ticks of a large page");
  // The faults between the start of one tick's records and the next one's cover a
  // whole tick: its records, its flush, the wait and the next fetch. The first tick
  // grows the heap, the second may still find it short.
  const auto tickStarts = [&] {
    return florim.waitFor("read " + std::to_string(kLines + 1) + " lines from", 60s).has_value();
  };
  for (int tick = 0; tick < 2; ++tick) ASSERT_TRUE(tickStarts()) << "tick " << tick;
  const std::optional<long> before = test::minorFaultsOf(florim.pid());
  constexpr int kTicks = 3;
  for (int tick = 0; tick < kTicks; ++tick) ASSERT_TRUE(tickStarts()) << "tick " << tick + 2;
  const std::optional<long> after = test::minorFaultsOf(florim.pid());
  ASSERT_TRUE(before && after);
  const long perTick = (*after - *before) / kTicks;
  // Besides the body's, 20 to 100. A body grown as it arrives, as on the first tick,
  // costs about 900 more; glibc's own heap thresholds, which move as blocks are freed,
  // give the heap back in some ticks, up to 1,500 more.
  constexpr long kBodyFaults = (kBodyBytes + 4096) / 4096;
  EXPECT_LT(perTick, 600 + kBodyFaults) << "minor faults per tick";
  florim.signal(SIGTERM);
  EXPECT_EQ(florim.end(30s), 0);
}

}  // namespace
}  // namespace florim
