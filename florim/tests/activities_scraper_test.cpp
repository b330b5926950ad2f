// The samples scraper against pages served on 127.0.0.1: the status and plain-text
// checks, the records, and the log lines that count them.
#include "scraper/activities_scraper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_fixture.h"
#include "log_capture.h"
#include "record_fixture.h"
#include "time_limits.h"

namespace florim::scraper {
namespace {

using florim::test::CollectingSink;
using florim::test::Page;
using florim::test::PageServer;
using florim::test::RawServer;
using florim::test::withTimeAt;
using namespace std::chrono_literals;
using namespace std::literals;

constexpr std::string_view kLabel = R"({"push_job":"samples","scrape":"db1","cluster":"prod"})";

class SamplesScrape : public ::testing::Test {
 protected:
  void SetUp() override {
    HttpClient::Options options;
    // Far beyond any limit below: a page that waited for a stall would show.
    options.stallTimeout = 60s;
    session = std::make_unique<ScrapeSession>(options);
    ASSERT_TRUE(session->http().ok()) << session->http().error().text;
  }

  // The label goes in as finished JSON text, so record() can expect the same bytes at the end of a
  // record.
  ScrapeSamples target(const std::string& url) {
    return ScrapeSamples("", url, "acme_blobs", std::string(kLabel), "cluster");
  }

  struct Outcome {
    Status status;
    std::vector<std::string> records;  // scrape time shown as "T", TAB as "|"
    std::string log;
  };

  Outcome scrape(const std::string& url) {
    // Only the records are cleared: an outcome function set on the sink stays in force for the
    // next call.
    sink.records.clear();
    const long long from = florim::test::nowSeconds();
    test::StderrCapture capture;
    Outcome o;
    o.status = target(url).scrapeInto(*session, sink);
    o.log = capture.finish();
    // The seconds read before and after the scrape bound the time a record may carry. The field is
    // counted from the end, as -2, because the line in front may hold TABs itself: in x|y|T|label
    // the time is still second from last.
    o.records = withTimeAt(sink.records, -2, from, florim::test::nowSeconds());
    return o;
  }

  PageServer server;
  // A pointer, since SetUp builds the session from its options. googletest makes a new fixture
  // object for each test, so no session or outcome function carries over to another test.
  std::unique_ptr<ScrapeSession> session;
  CollectingSink sink;
};

// Takes a view so that a line with a zero byte, such as "q\0z"sv, arrives with its full length of
// 3.
std::string record(std::string_view line) {
  return std::string(line) + "|T|" + std::string(kLabel);
}

// The piece after the last newline counts as a line but, being empty, gives no sample: "a\n\nb\n"
// is read as a, empty, b, empty, hence 4 lines and 2 samples. An empty page is one empty line.
TEST_F(SamplesScrape, PlainTextPages) {
  const struct {
    int line;
    Page page;
    std::vector<std::string> want;
    std::string wantLog;  // both info lines
  } cases[] = {
      {__LINE__, {200, "select 1\n"}, {record("select 1")}, "read 2 lines|pushed 1 samples"},
      {__LINE__, {200, ""}, {}, "read 1 lines|pushed 0 samples"},
      {__LINE__, {200, "a\n\nb\n"}, {record("a"), record("b")}, "read 4 lines|pushed 2 samples"},
      // Comments are samples too; carriage returns and TABs stay.
      {__LINE__,
       {200, "# c\r\nx\ty"},
       {record("# c\r"), record("x|y")},
       "read 2 lines|pushed 2 samples"},
      {__LINE__,
       {200, "select 1\n", {}, true},
       {record("select 1")},
       "read 2 lines|pushed 1 samples"},
      // A zero byte after the first 512 does not matter; its line is forwarded.
      {__LINE__,
       {200, std::string(600, 'a') + "\nq\0z\n"s},
       {record(std::string(600, 'a')), record("q\0z"sv)},
       "read 3 lines|pushed 2 samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    server.set("/samples", c.page);
    const Outcome o = scrape(server.url("/samples"));
    ASSERT_TRUE(o.status.ok()) << o.status.error().text;
    EXPECT_EQ(o.records, c.want);
    const std::string url = server.url("/samples");
    // Cuts the two expected log texts apart at the bar. Only the first, the "read" line, is
    // followed by the URL, so the second is looked up alone.
    const std::size_t bar = c.wantLog.find('|');
    EXPECT_NE(o.log.find(c.wantLog.substr(0, bar) + " from " + url), std::string::npos) << o.log;
    EXPECT_NE(o.log.find(c.wantLog.substr(bar + 1)), std::string::npos) << o.log;
  }
}

TEST_F(SamplesScrape, Refusals) {
  const std::string url = server.url("/samples");
  // A 500 whose body never comes: the answer is taken from the status alone.
  RawServer stuck("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n");
  // Sent with status 200, so it is the content that gets it refused, even with blank lines and
  // spaces ahead of the markup.
  server.set("/html", {200, "\n\n  <html><body>x</body></html>\n"});
  server.set("/zero", {200, "a\nb\0c\n"s});
  // The body is there to be left out: the expected error says it was closed unread and quotes none
  // of it.
  server.set("/500", {500, "the body of a 500"});
  const struct {
    int line;
    std::string url;
    std::string wantError;
    std::string wantLog;
  } cases[] = {
      {__LINE__, server.url("/html"), server.url("/html") + " did not return text/plain",
       server.url("/html") + " did not return text/plain"},
      {__LINE__, server.url("/zero"), server.url("/zero") + " did not return text/plain",
       server.url("/zero") + " did not return text/plain"},
      {__LINE__, server.url("/500"),
       "http error " + server.url("/500") + " 500 <body closed unread>",
       "http error 500 <body closed unread>"},
      {__LINE__, stuck.url("/samples"),
       "http error " + stuck.url("/samples") + " 500 <body closed unread>",
       "http error 500 <body closed unread>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = scrape(c.url);
    // The stuck server announces a body it never sends: declining it must not wait
    // for the stall time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::slowed(10s));
    ASSERT_FALSE(o.status.ok());
    EXPECT_EQ(o.status.error().text, c.wantError);
    EXPECT_NE(o.log.find(c.wantLog), std::string::npos) << o.log;
    // The "read" line belongs to a page that was accepted, so a refusal must leave it out.
    EXPECT_EQ(o.log.find("read "), std::string::npos) << o.log;
    EXPECT_TRUE(o.records.empty());
  }
}

TEST_F(SamplesScrape, NetError) {
  std::string url;
  {
    // The server lives only in this block. Its port is closed again before the scrape, which makes
    // the connection fail while the URL stays well formed.
    RawServer closed("");
    url = closed.url("/samples");
  }
  const Outcome o = scrape(url);
  ASSERT_FALSE(o.status.ok());
  EXPECT_NE(o.status.error().text.find("Couldn't connect to server"), std::string::npos);
  EXPECT_NE(o.log.find("net error " + o.status.error().text), std::string::npos) << o.log;
}

TEST_F(SamplesScrape, ProducerNil) {
  test::StderrCapture capture;
  Status s = target(server.url("/samples")).Scrape(nullptr);
  const std::string log = capture.finish();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "no usable producer");
  EXPECT_NE(log.find("producer nil"), std::string::npos) << log;
  // No client ever connected: without a producer the scrape has to give up before it fetches the
  // page.
  EXPECT_TRUE(server.clientPorts("/samples").empty());
}

TEST_F(SamplesScrape, RefusedAndAbandonedRecords) {
  server.set("/samples", {200, "a\nbig\nb\nc\nd\n"});
  const std::string url = server.url("/samples");
  // A record starts with its page line, so the prefix picks the line: "big" is refused, "d"
  // abandoned and the others queued.
  sink.outcome = [](std::string_view r) {
    if (r.starts_with("big")) return Produced::refused;
    if (r.starts_with("d")) return Produced::abandoned;
    return Produced::queued;
  };
  const Outcome o = scrape(url);
  EXPECT_TRUE(o.status.ok());
  // The refused record costs only itself, as b and c still follow it; the abandoned one ends the
  // run.
  EXPECT_EQ(o.records, (std::vector<std::string>{record("a"), record("b"), record("c")}));
  // The 69 bytes are 3 for "big", 10 for the time in seconds, 54 for the label and 2 for the TABs
  // between them.
  EXPECT_NE(
      o.log.find("record of 69 bytes from " + url + " refused: Broker: Message size too large"),
      std::string::npos)
      << o.log;
  EXPECT_NE(o.log.find("stopped producing the records of " + url + " at line 5 of 6"),
            std::string::npos)
      << o.log;
  EXPECT_EQ(o.log.find("pushed"), std::string::npos) << o.log;

  // With nothing abandoned the run reaches its end, and the count leaves out the refused record:
  // a, b, c and d make 4.
  sink.outcome = [](std::string_view r) {
    return r.starts_with("big") ? Produced::refused : Produced::queued;
  };
  EXPECT_NE(scrape(url).log.find("pushed 4 samples"), std::string::npos);
}

}  // namespace
}  // namespace florim::scraper
