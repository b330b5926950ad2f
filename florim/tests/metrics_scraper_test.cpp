// The metrics scraper against pages served on 127.0.0.1: records with labels from the
// target, the headers and the line; fetch and read errors; refused records and a
// producer that gives up; bad pages that must not disturb the good lines.
#include "scraper/metrics_scraper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "child_process.h"
#include "http_fixture.h"
#include "log_capture.h"
#include "record_fixture.h"
#include "scraper/activities_scraper.h"

namespace florim::scraper {
namespace {

using florim::test::CollectingSink;
using florim::test::Page;
using florim::test::PageServer;
using florim::test::RawServer;
using florim::test::withTimeAt;
using namespace std::chrono_literals;
using namespace std::literals;

// The default label of the targets: a whole JSON object. In the expected records, tags from the
// headers and labels from the line are added before its closing brace, in that order.
constexpr std::string_view kLabel = R"({"push_job":"tessel","host":"db1","cluster":"prod"})";

struct MapHeaders : Headers {
  std::map<std::string, std::string> values;
  // A missing header gives an empty view, the same as a header with an empty value, so
  // dynamicTags() cannot tell the two apart. The view points into the map and is good for as long
  // as the entry is unchanged. Names are compared exactly here, capitals included.
  std::string_view header(const char* name) const override {
    auto it = values.find(name);
    return it == values.end() ? std::string_view() : it->second;
  }
};

TEST(DynamicTags, FromTheResponseHeaders) {
  // The result is a piece of JSON without braces or a leading comma, and an empty string when
  // there is nothing to add. The role header must have exactly two parts around one colon:
  // leaf:3307 gives a quoted role and an unquoted port, while leaf and leaf:3307:x give nothing.
  const struct {
    int line;
    std::string mode;
    std::map<std::string, std::string> headers;
    std::string want;
  } cases[] = {
      {__LINE__,
       "cluster",
       {{"X-Tessel-Cluster-Id", "7f3a"}, {"X-Tessel-Cluster-name", "main"}},
       R"("cluster-id":"7f3a","cluster-name":"main")"},
      {__LINE__, "cluster", {{"X-Tessel-Cluster-name", "main"}}, R"("cluster-name":"main")"},
      {__LINE__, "cluster", {{"X-Tessel-Cluster-Id", "7f3a"}}, R"("cluster-id":"7f3a")"},
      {__LINE__, "cluster", {{"X-Tessel-Cluster-Id", ""}, {"X-Tessel-Cluster-name", ""}}, ""},
      {__LINE__, "cluster", {{"X-Tessel-Role-Port", "leaf:3307"}}, ""},
      // Values go in unescaped.
      {__LINE__, "cluster", {{"X-Tessel-Cluster-name", R"(a"b)"}}, R"("cluster-name":"a"b")"},
      {__LINE__, "node", {{"X-Tessel-Role-Port", "leaf:3307"}}, R"("role":"leaf","port":3307)"},
      {__LINE__, "node", {{"X-Tessel-Role-Port", "leaf"}}, ""},
      {__LINE__, "node", {{"X-Tessel-Role-Port", "leaf:3307:x"}}, ""},
      {__LINE__, "node", {{"X-Tessel-Role-Port", ""}}, ""},
      {__LINE__, "node", {{"X-Tessel-Cluster-Id", "7f3a"}}, ""},
      // Only the exact mode "cluster" reads the cluster headers.
      {__LINE__,
       "Cluster",
       {{"X-Tessel-Cluster-Id", "7f3a"}, {"X-Tessel-Role-Port", "ma:9104"}},
       R"("role":"ma","port":9104)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    MapHeaders h;
    h.values = c.headers;
    EXPECT_EQ(dynamicTags(c.mode, h), c.want);
  }
}

// The second number in statm is the resident size in pages. With pages of 4096 bytes, 1000 pages
// come to 4000 KiB.
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::getpagesize() / 1024);
}

class MetricsScrape : public ::testing::Test {
 protected:
  // A stall limit of 60 seconds keeps a slow machine from failing a scrape. The test of the fetch
  // errors replaces the session with one that gives up after a second.
  void SetUp() override { session = newSession(60s); }

  static std::unique_ptr<ScrapeSession> newSession(std::chrono::seconds stall) {
    HttpClient::Options options;
    options.stallTimeout = stall;
    auto s = std::make_unique<ScrapeSession>(options);
    EXPECT_TRUE(s->http().ok()) << s->http().error().text;
    return s;
  }

  ScrapeMetrics target(const std::string& path, std::string mode = "node",
                       std::string_view label = kLabel) {
    // The two empty strings are Id and dynTags. The test of the response headers relies on dynTags
    // starting out, and staying, empty.
    return ScrapeMetrics("", server.url(path), "acme_metrics", std::string(label), "", mode);
  }

  // Scrapes and returns the records with their scrape time checked and shown as "T".
  std::vector<std::string> scrape(const ScrapeMetrics& t, Status* status = nullptr) {
    // The sink belongs to the fixture and is shared by several scrapes in one test, so it is
    // emptied first and the result holds the records of this scrape alone.
    sink.records.clear();
    // The scrape time cannot be predicted, so the clock is read before and after and the two
    // readings are passed on as the range it must fall in.
    const long long from = florim::test::nowSeconds();
    Status s = t.scrapeInto(*session, sink);
    if (status != nullptr) *status = s;
    // A caller that passes no status expects success, and a failure is reported here; one that
    // passes a status has to check it itself.
    EXPECT_TRUE(status != nullptr || s.ok()) << s.error().text;
    return withTimeAt(sink.records, -1, from, florim::test::nowSeconds());
  }

  PageServer server;
  std::unique_ptr<ScrapeSession> session;
  CollectingSink sink;
};

TEST_F(MetricsScrape, WorkedExamplesEndToEnd) {
  // Covers a line with and without labels, each with a timestamp of its own. The two comment lines
  // give no record. After labels the rest of the line stays one field, as in 1 1699999999000;
  // without labels it is split at the space into two fields.
  server.set("/metrics", {200,
                          "# HELP requests_total Requests.\n"
                          "# TYPE requests_total counter\n"
                          "requests_total{code=\"200\",method=\"get\"} 1027\n"
                          "process_open_fds 12\n"
                          "process_open_fds 12 1699999999000\n"
                          "up{instance=\"a\"} 1 1699999999000\n"});
  test::StderrCapture capture;
  const auto records = scrape(target("/metrics"));
  const std::string log = capture.finish();
  EXPECT_EQ(
      records,
      (std::vector<std::string>{
          R"(requests_total|{"push_job":"tessel","host":"db1","cluster":"prod","code":"200","method":"get"}|1027|T)",
          R"(process_open_fds|{"push_job":"tessel","host":"db1","cluster":"prod"}|12|T)",
          R"(process_open_fds|{"push_job":"tessel","host":"db1","cluster":"prod"}|12|1699999999000|T)",
          R"(up|{"push_job":"tessel","host":"db1","cluster":"prod","instance":"a"}|1 1699999999000|T)",
      }));
  // Six lines and the empty piece after the last line feed.
  EXPECT_NE(log.find("read 7 lines from " + server.url("/metrics")), std::string::npos) << log;
}

TEST_F(MetricsScrape, HeadersOfEachScrapeOnly) {
  // The header names are sent in other capitals than the ones asked for in the test of
  // dynamicTags(), so the lookup on a real response has to ignore case.
  server.set("/cluster-metrics",
             {200,
              "queries_total 5\n",
              {{"x-tessel-cluster-id", "7f3a"}, {"X-TESSEL-CLUSTER-NAME", "main"}}});
  EXPECT_EQ(
      scrape(target("/cluster-metrics", "cluster",
                    R"({"push_job":"tessel","scrape":"db1","cluster":"prod"})")),
      (std::vector<std::string>{
          R"(queries_total|{"push_job":"tessel","scrape":"db1","cluster":"prod","cluster-id":"7f3a","cluster-name":"main"}|5|T)"}));

  // One constant target serves both scrapes below. If the tags were stored in it or in the
  // session, the second record would still carry the role and the port.
  const ScrapeMetrics leaf = target("/leaf");
  server.set("/leaf", {200, "up 1\n", {{"X-Tessel-Role-Port", "leaf:3307"}}});
  EXPECT_EQ(
      scrape(leaf),
      (std::vector<std::string>{
          R"(up|{"push_job":"tessel","host":"db1","cluster":"prod","role":"leaf","port":3307}|1|T)"}));
  // The header is gone on the next scrape, and the target never held it.
  server.set("/leaf", {200, "up 1\n"});
  EXPECT_EQ(
      scrape(leaf),
      (std::vector<std::string>{R"(up|{"push_job":"tessel","host":"db1","cluster":"prod"}|1|T)"}));
  EXPECT_EQ(leaf.dynTags, "");
}

TEST_F(MetricsScrape, AnyStatusIsParsed) {
  // Nothing was set for this path, and the error page is read like any other: its first word, 404,
  // becomes the metric name and the other three words become fields. The scrape itself counts as a
  // success.
  EXPECT_EQ(scrape(target("/missing")),
            (std::vector<std::string>{
                R"(404|{"push_job":"tessel","host":"db1","cluster":"prod"}|page|not|found|T)"}));
}

TEST_F(MetricsScrape, FetchAndReadErrors) {
  session = newSession(1s);
  // The first server never sends a byte, so the request fails before any header. The second sends
  // headers that promise 100 bytes and then no body, so the failure comes while reading and gets
  // the prefix for it.
  RawServer silent("");
  RawServer cutOff("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
  const std::string slow =
      "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds";
  // The status and the log differ in the first case: the prefix http error appears in the log
  // alone. In the second case both have the same text.
  const struct {
    int line;
    std::string url;
    std::string wantError;
    std::string wantLog;
  } cases[] = {
      {__LINE__, silent.url("/metrics"), slow, "http error " + slow},
      {__LINE__, cutOff.url("/metrics"), "reading body: " + slow, "reading body: " + slow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::StderrCapture capture;
    Status s =
        ScrapeMetrics("", c.url, "t", std::string(kLabel), "", "node").scrapeInto(*session, sink);
    const std::string log = capture.finish();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, c.wantError);
    EXPECT_NE(log.find(c.wantLog), std::string::npos) << log;
    EXPECT_TRUE(sink.records.empty());
  }
}

TEST_F(MetricsScrape, ProducerNil) {
  test::StderrCapture capture;
  Status s = target("/metrics").Scrape(nullptr);
  const std::string log = capture.finish();
  EXPECT_TRUE(s.ok());
  EXPECT_NE(log.find("producer nil"), std::string::npos) << log;
  // No client port was recorded for the page, so the missing producer is noticed before any
  // request is made. The call still counts as a success.
  EXPECT_TRUE(server.clientPorts("/metrics").empty());
}

// Bad pages: no crash, no hang, and every good line's record exactly as on a clean page.
TEST_F(MetricsScrape, BadInputLeavesTheGoodLinesAlone) {
  const std::string good = "good_total{a=\"1\"} 7\n";
  const std::string goodRecord =
      R"(good_total|{"push_job":"tessel","host":"db1","cluster":"prod","a":"1"}|7|T)";
  std::string garbage;
  // 7919 is odd, so the products run through all 256 byte values, 16 times each over 4096 steps.
  // The garbage thus holds line feeds, zero bytes and braces, and is the same on every run.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) % 256);
  // In the first case four lines count as having no value: one without a closing brace, two that
  // end at the brace, and one whose last brace comes after the number, so that nothing follows it.
  // Invalid UTF-8 and pieces of 1 MiB each still make one record.
  const struct {
    int line;
    std::string bad;
    std::size_t badRecords;  // records the bad part makes on its own
    std::size_t noValue;     // labelled lines without a value, counted and logged
  } cases[] = {
      {__LINE__, "x{a=\"1\" 5\nx{a=\"1\"}\ny{}\nz{a=\"1\"} 1 }\n", 0, 4},
      {__LINE__, "m{k=\"\xff\xfe\xc3(\"} \xe2\x82\n", 1, 0},
      {__LINE__, "long{v=\"" + std::string(1 << 20, 'v') + "\"} 1\n", 1, 0},
      {__LINE__, std::string(1 << 20, 'u') + " 1\n", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    server.set("/bad", {200, good + c.bad + good});
    test::StderrCapture capture;
    const auto records = scrape(target("/bad"));
    const std::string log = capture.finish();
    // The size is asserted before the first and last records are looked at, since both need a list
    // that is not empty. The bad part sits between two good lines, so its records can only be in
    // the middle.
    ASSERT_EQ(records.size(), 2 + c.badRecords);
    EXPECT_EQ(records.front(), goodRecord);
    EXPECT_EQ(records.back(), goodRecord);
    if (c.noValue != 0) {
      EXPECT_NE(log.find("skipped " + std::to_string(c.noValue) +
                         " labelled lines with nothing after their labels from " +
                         server.url("/bad") + " (first: line 2)"),
                std::string::npos)
          << log;
    }
  }

  // An empty page is one empty line: nothing to send.
  server.set("/empty", {200, ""});
  test::StderrCapture capture;
  EXPECT_TRUE(scrape(target("/empty")).empty());
  const std::string log = capture.finish();
  EXPECT_NE(log.find("read 1 lines from " + server.url("/empty")), std::string::npos) << log;

  // Binary garbage: its lines make whatever records the rules give, the others are intact.
  server.set("/bad", {200, good + garbage + "\n" + good});
  const auto records = scrape(target("/bad"));
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records.front(), goodRecord);
  EXPECT_EQ(records.back(), goodRecord);
}

// Served from another process (the exporter stand-in, with its role header), so that
// this process's resident memory shows only the scrape.
TEST_F(MetricsScrape, PageOfTensOfMegabytes) {
  constexpr int kLines = 500000;
  char file[] = "/tmp/florim_big_page.XXXXXX";
  const int fd = ::mkstemp(file);
  ASSERT_GE(fd, 0);
  std::size_t pageSize = 0;
  {
    std::string page;
    // A line is at most 63 bytes long: 50 fixed ones, the number twice with up to six digits, and
    // the newline. At 80 bytes a line the string never has to grow. The whole page comes to about
    // 31 million bytes, above the 25 MiB asked for below.
    page.reserve(kLines * 80);
    for (int i = 0; i < kLines; ++i) {
      const std::string n = std::to_string(i);
      page.append("db_table_rows{db=\"app\",table=\"t").append(n).append("\",kind=\"rowstore\"} ");
      page.append(n).append("\n");
    }
    pageSize = page.size();
    ASSERT_EQ(::write(fd, page.data(), page.size()), static_cast<ssize_t>(page.size()));
    ::close(fd);
  }
  ASSERT_GT(pageSize, 25u << 20);
  // Port 0 lets the system choose a free port, so the address has to be read from the first line
  // the program prints.
  auto standin =
      florim::test::ChildProcess::start({STANDIN_BIN, "--port", "0", "--metrics-file", file},
                                        florim::test::ChildProcess::Stderr::discard);
  ASSERT_TRUE(standin);
  const std::optional<std::string> listening = standin->readLine(10s);
  ::unlink(file);
  ASSERT_TRUE(listening && listening->starts_with("listening on ")) << listening.value_or("");
  // The text before the address, including the space, is 13 characters long.
  const std::string url = "http://" + listening->substr(13) + "/metrics";
  const ScrapeMetrics big("", url, "acme_metrics", std::string(kLabel), "", "node");

  // Counts the records and keeps one of the half million.
  struct OneOfMany : RecordSink {
    std::size_t count = 0;
    std::vector<std::string> kept;
    Produced put(std::string_view record, std::string*) override {
      // The count is compared before it goes up, so the record kept is the one for number 123456,
      // counted from 0, and its table and value show the same number. Keeping the others would
      // spoil the memory measurement.
      if (count++ == 123456) kept.emplace_back(record);
      return Produced::queued;
    }
  };
  // Twice: the allocator keeps a freed block of that size only from the second time on.
  [[maybe_unused]] const long before = residentKiB();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    OneOfMany one;
    const long long from = florim::test::nowSeconds();
    test::StderrCapture capture;
    const Status status = big.scrapeInto(*session, one);
    const std::string log = capture.finish();
    ASSERT_TRUE(status.ok()) << status.error().text;
    EXPECT_EQ(one.count, static_cast<std::size_t>(kLines));
    // The role and the port do not come from the target but from the header the other process
    // sends.
    EXPECT_EQ(
        withTimeAt(one.kept, -1, from, florim::test::nowSeconds()),
        (std::vector<std::string>{
            R"(db_table_rows|{"push_job":"tessel","host":"db1","cluster":"prod","role":"MA","port":3306,"db":"app","table":"t123456","kind":"rowstore"}|123456|T)"}));
    EXPECT_NE(log.find("read 500001 lines from " + url), std::string::npos);
    session->releaseAfterPass();  // as the cycle does after each tick
  }
  // The page is not kept between ticks, in the buffer nor in the process.
  EXPECT_LE(session->body().capacity(), kKeptBufferSize);
#if !defined(__SANITIZE_ADDRESS__)  // its allocator quarantines what is freed
  // Both sides are in KiB, so the limit is 4096 KiB, or 4 MiB, against a page of about 30,500 KiB.
  // Keeping even one copy of the page would go well past it.
  EXPECT_LT(residentKiB() - before, 4 << 10)
      << "KiB more resident after the scrapes; the page is " << (pageSize >> 10) << " KiB";
#endif
  // A small page's buffer is kept.
  server.set("/small", {200, "up 1\n"});
  scrape(target("/small"));
  EXPECT_GT(session->body().capacity(), 0u);
}

TEST_F(MetricsScrape, RefusedRecordsAreLoggedAndTheRestGoesOn) {
  server.set("/metrics", {200, "a 1\nhuge_" + std::string(3000, 'x') + " 2\nb 3\nhuge_again 4\n"});
  // The answer is given per record: a refused one is left out of the sink's list, and the scrape
  // goes on to the next line.
  sink.outcome = [](std::string_view r) {
    return r.starts_with("huge") ? Produced::refused : Produced::queued;
  };
  test::StderrCapture capture;
  const auto records = scrape(target("/metrics"));
  const std::string log = capture.finish();
  EXPECT_EQ(records, (std::vector<std::string>{
                         R"(a|{"push_job":"tessel","host":"db1","cluster":"prod"}|1|T)",
                         R"(b|{"push_job":"tessel","host":"db1","cluster":"prod"}|3|T)"}));
  const std::string url = server.url("/metrics");
  // The sizes follow from the record's parts: a name of 3005 bytes, 51 for the label, 1 for the
  // value, 10 for the time and 3 separators make 3070. For huge_again the name has 10 bytes, which
  // gives 75. Each refused record gets its own log entry.
  EXPECT_NE(
      log.find("record of 3070 bytes from " + url + " refused: Broker: Message size too large"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("record of 75 bytes from " + url + " refused: Broker: Message size too large"),
            std::string::npos)
      << log;
}

TEST_F(MetricsScrape, AProducerThatGivesUpEndsThePage) {
  std::string page;
  for (int i = 0; i < 1000; ++i) page += "m" + std::to_string(i) + " 1\n";
  server.set("/metrics", {200, page});
  int calls = 0;
  sink.outcome = [&](std::string_view) {
    // The first three calls are accepted and the fourth gives up. The count of 4 below then proves
    // that no later line was offered.
    return ++calls > 3 ? Produced::abandoned : Produced::queued;
  };
  test::StderrCapture capture;
  Status status;
  const auto records = scrape(target("/metrics"), &status);
  const std::string log = capture.finish();
  // Giving up is not an error of the scrape: the status stays good, and the records queued before
  // it are kept.
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(records.size(), 3u);
  EXPECT_EQ(calls, 4);
  // The page counts as 1001 lines, because the empty piece after the last line feed is one too.
  const std::string line = "stopped producing the records of " + server.url("/metrics") +
                           " at line 4 of 1001: the producer gave up";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // Searches again from one byte after the first hit, so a second copy anywhere later in the log
  // would be found.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged more than once";
}

TEST(ScrapeTargets, ValuesKeyedByEveryField) {
  const ScrapeMetrics m("", "http://h:9104/metrics", "o_metrics", R"({"push_job":"tessel"})", "",
                        "node");
  // The fields are joined by single spaces. The empty Id leaves a space right after the brace, and
  // the empty dynTags leaves two spaces before the mode.
  EXPECT_EQ(m.str(), R"({ http://h:9104/metrics o_metrics {"push_job":"tessel"}  node})");
  EXPECT_EQ(fmt::format("{}", m), m.str());
  const ScrapeSamples s("", "http://h:9104/samples", "o_blobs", R"({"push_job":"samples"})",
                        "cluster");
  EXPECT_EQ(s.str(), R"({ http://h:9104/samples o_blobs {"push_job":"samples"} cluster})");

  using Target = std::variant<ScrapeMetrics, ScrapeSamples>;
  struct Hash {
    std::size_t operator()(const Target& t) const {
      // std::visit picks the hash of the type the variant holds. The parameter is a const
      // reference, so decay_t is needed to get the plain type that std::hash is specialised for.
      return std::visit([](const auto& v) { return std::hash<std::decay_t<decltype(v)>>{}(v); }, t);
    }
  };
  std::unordered_map<Target, bool, Hash> set;
  set[m] = true;
  set[s] = true;
  // A copy is equal to its original and falls on the same key, so the set stays at two.
  set[ScrapeMetrics(m)] = true;
  EXPECT_EQ(set.size(), 2u);
  // Each round starts from a fresh copy and changes one field, so the six variants differ from m
  // and from one another. Together with the two keys already there they make 8; a field left out
  // of the comparison would fail the check for inequality.
  for (auto field : {&ScrapeMetrics::Id, &ScrapeMetrics::Url, &ScrapeMetrics::KafkaTopic,
                     &ScrapeMetrics::Label, &ScrapeMetrics::dynTags, &ScrapeMetrics::Mode}) {
    ScrapeMetrics other = m;
    other.*field += "x";
    EXPECT_FALSE(other == m);
    set[other] = true;
  }
  EXPECT_EQ(set.size(), 8u);
}

}  // namespace
}  // namespace florim::scraper
