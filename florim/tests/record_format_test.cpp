// Metric and sample records built from page lines, with RE2 running the label-key
// pattern as the oracle for the hand-written rewrite.
#include "scraper/record_format.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace florim::scraper {
namespace {

using namespace std::literals;

constexpr std::string_view kLabel = R"({"push_job":"tessel","host":"db1","cluster":"prod"})";
constexpr std::string_view kTime = "1700000000";

struct Built {
  LineResult result;
  std::string record;
};

Built build(std::string_view line, std::string_view label = kLabel, std::string_view dynTags = {}) {
  std::string open;
  mergeLabels(open, label, dynTags);
  RecordBuffer buf;
  const LineResult r = buildMetricRecord(buf, line, MetricPage{open, kTime});
  return {r, std::string(buf.view())};
}

// Records are written with "|" for each TAB so that the tables stay readable.
std::string tabs(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '|') c = '\t';
  return out;
}

struct RecordCase {
  int line;
  std::string_view in;
  std::string_view want;  // "|" stands for TAB
};

TEST(MetricRecord, WorkedExamples) {
  const RecordCase cases[] = {
      {__LINE__, R"(requests_total{code="200",method="get"} 1027)",
       R"(requests_total|{"push_job":"tessel","host":"db1","cluster":"prod","code":"200","method":"get"}|1027|1700000000)"},
      {__LINE__, "process_open_fds 12",
       R"(process_open_fds|{"push_job":"tessel","host":"db1","cluster":"prod"}|12|1700000000)"},
      {__LINE__, "process_open_fds 12 1699999999000",
       R"(process_open_fds|{"push_job":"tessel","host":"db1","cluster":"prod"}|12|1699999999000|1700000000)"},
      {__LINE__, R"(up{instance="a"} 1 1699999999000)",
       R"(up|{"push_job":"tessel","host":"db1","cluster":"prod","instance":"a"}|1 1699999999000|1700000000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Built b = build(c.in);
    EXPECT_EQ(b.result, LineResult::record);
    EXPECT_EQ(b.record, tabs(c.want));
  }
}

TEST(MetricRecord, DynamicTagsJoinThePageLabels) {
  const std::string_view label = R"({"push_job":"tessel","scrape":"db1","cluster":"prod"})";
  const std::string_view tags = R"("cluster-id":"7f3a","cluster-name":"main")";
  EXPECT_EQ(
      build("queries_total 5", label, tags).record,
      tabs(
          R"(queries_total|{"push_job":"tessel","scrape":"db1","cluster":"prod","cluster-id":"7f3a","cluster-name":"main"}|5|1700000000)"));
  EXPECT_EQ(
      build(R"(q{a="1"} 5)", label, tags).record,
      tabs(
          R"(q|{"push_job":"tessel","scrape":"db1","cluster":"prod","cluster-id":"7f3a","cluster-name":"main","a":"1"}|5|1700000000)"));
}

TEST(MetricRecord, EdgeCases) {
  const RecordCase cases[] = {
      // Not exposition format, still forwarded: every space becomes a field break.
      {__LINE__, "404 page not found",
       R"(404|{"push_job":"tessel","host":"db1","cluster":"prod"}|page|not|found|1700000000)"},
      // A carriage return stays at the end of the value.
      {__LINE__, "up 1\r",
       "up|{\"push_job\":\"tessel\",\"host\":\"db1\",\"cluster\":\"prod\"}|1\r|1700000000"},
      {__LINE__, "up{a=\"1\"} 1\r",
       "up|{\"push_job\":\"tessel\",\"host\":\"db1\",\"cluster\":\"prod\",\"a\":\"1\"}|1\r|"
       "1700000000"},
      // Backslashes are doubled before the keys are rewritten.
      {__LINE__, R"(x{path="C:\\dir"} 1)",
       R"(x|{"push_job":"tessel","host":"db1","cluster":"prod","path":"C:\\\\dir"}|1|1700000000)"},
      // The key pattern also applies inside values.
      {__LINE__, R"(q{query="a=b"} 1)",
       R"(q|{"push_job":"tessel","host":"db1","cluster":"prod","query":""a":b"}|1|1700000000)"},
      // Only the byte after the last "}" becomes a TAB.
      {__LINE__, R"(x{a="1"}  1)",
       R"(x|{"push_job":"tessel","host":"db1","cluster":"prod","a":"1"}| 1|1700000000)"},
      {__LINE__, R"(x{a="}"} 1)",
       R"(x|{"push_job":"tessel","host":"db1","cluster":"prod","a":"}"}|1|1700000000)"},
      // ... found after the keys were rewritten, so here it is the quote of "b".
      {__LINE__, R"(x{a="1"}b=2)",
       R"(x|{"push_job":"tessel","host":"db1","cluster":"prod","a":"1"}|b":2|1700000000)"},
      // A backslash after the labels is doubled too, and the TAB still goes after "}".
      {__LINE__, R"(x{a="1"} 1\2)",
       R"(x|{"push_job":"tessel","host":"db1","cluster":"prod","a":"1"}|1\\2|1700000000)"},
      // Unlabelled: every space after the name is a field break.
      {__LINE__, "x  1", R"(x|{"push_job":"tessel","host":"db1","cluster":"prod"}||1|1700000000)"},
      // A space in the first byte does not end the name.
      {__LINE__, " x 1", R"( x|{"push_job":"tessel","host":"db1","cluster":"prod"}|1|1700000000)"},
      {__LINE__, " x", R"(|{"push_job":"tessel","host":"db1","cluster":"prod"}|x|1700000000)"},
      // No space at all: the name is empty and the line follows the labels unbroken.
      {__LINE__, "abc", R"(|{"push_job":"tessel","host":"db1","cluster":"prod"}abc|1700000000)"},
      // A space before "{" belongs to a labelled name.
      {__LINE__, R"(a b{x="1"} 2)",
       R"(a b|{"push_job":"tessel","host":"db1","cluster":"prod","x":"1"}|2|1700000000)"},
      // An empty label set leaves the page's object as it is, with no dangling ",".
      {__LINE__, "x{} 1", R"(x|{"push_job":"tessel","host":"db1","cluster":"prod"}|1|1700000000)"},
      {__LINE__, "x{}  1",
       R"(x|{"push_job":"tessel","host":"db1","cluster":"prod"}| 1|1700000000)"},
      // Invalid UTF-8 passes through as bytes.
      {__LINE__, "m{k=\"\xff\xfe\"} \xc3",
       "m|{\"push_job\":\"tessel\",\"host\":\"db1\",\"cluster\":\"prod\",\"k\":\"\xff\xfe\"}|\xc3|"
       "1700000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Built b = build(c.in);
    EXPECT_EQ(b.result, LineResult::record);
    EXPECT_EQ(b.record, tabs(c.want));
  }
}

TEST(MetricRecord, LinesWithoutARecord) {
  const struct {
    int line;
    std::string_view in;
    LineResult want;
  } cases[] = {
      {__LINE__, "", LineResult::skipped},
      {__LINE__, "# HELP up whether the target is up", LineResult::skipped},
      {__LINE__, "#", LineResult::skipped},
      // Nothing after the labels to put behind the TAB.
      {__LINE__, R"(x{a="1"})", LineResult::noValue},
      {__LINE__, "x{}", LineResult::noValue},
      {__LINE__, "x{", LineResult::noValue},
      {__LINE__, R"(x{a="1"} 1 })", LineResult::noValue},
      // No "}" after the "{".
      {__LINE__, R"(x{a="1" 1)", LineResult::noValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Built b = build(c.in);
    EXPECT_EQ(b.result, c.want);
    EXPECT_EQ(b.record, "");
  }
}

TEST(MetricRecord, BufferReuseLeavesNothingBehind) {
  // A long record, then a short one and a line without a record, in one buffer.
  std::string open;
  mergeLabels(open, kLabel, {});
  const MetricPage page{open, kTime};
  RecordBuffer buf;
  ASSERT_EQ(
      buildMetricRecord(buf, "long_metric_name{a=\"" + std::string(5000, 'v') + "\"} 1", page),
      LineResult::record);
  ASSERT_EQ(buildMetricRecord(buf, "y 2", page), LineResult::record);
  EXPECT_EQ(buf.view(),
            tabs(R"(y|{"push_job":"tessel","host":"db1","cluster":"prod"}|2|1700000000)"));
  ASSERT_EQ(buildMetricRecord(buf, "z{", page), LineResult::noValue);
  EXPECT_EQ(buf.view(), "");
}

TEST(MetricRecord, BuiltInARunAsInABuffer) {
  // Lines with and without a record, long and short, one after the other in one run:
  // each record as a buffer builds it, beside its line, and a line without one leaves
  // nothing between the others.
  std::string open;
  mergeLabels(open, kLabel, {});
  const MetricPage page{open, kTime};
  const std::string longLine = "long_metric_name{a=\"" + std::string(5000, 'v') + "\"} 1";
  const std::string_view lines[] = {
      R"(x{a="1"} 1)", "z{", longLine, "# HELP x", R"(x{path="C:\\dir"} 1\2)", R"(x{a="1"})",
      "", R"(x{a="1"}b=2)", "up 1\r", R"(x{a="}"} 1)", "x{}  1"};
  RecordRun run;
  std::vector<std::string> want;
  std::vector<std::size_t> wantLines;
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    const Built b = build(lines[i]);
    ASSERT_EQ(addMetricRecord(run, i + 1, lines[i], page), b.result) << lines[i];
    if (b.result != LineResult::record) continue;
    want.push_back(b.record);
    wantLines.push_back(i + 1);
  }
  ASSERT_EQ(run.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(run.record(i), want[i]);
    EXPECT_EQ(run.line(i), wantLines[i]);
  }
}

TEST(MergeLabels, PageLabelObject) {
  std::string out = "junk that must go";
  mergeLabels(out, R"({"a":"b"})", {});
  EXPECT_EQ(out, R"({"a":"b")");
  mergeLabels(out, R"({"a":"b"})", R"("role":"leaf","port":3307)");
  EXPECT_EQ(out, R"({"a":"b","role":"leaf","port":3307)");
  mergeLabels(out, "", {});
  EXPECT_EQ(out, "");
}

// The rewrite, checked against the pattern it stands for run by RE2.
std::string oracle(std::string_view in) {
  std::string s;
  for (const char c : in) {
    s += c;
    if (c == '\\') s += '\\';
  }
  static const RE2 re("([a-zA-Z0-9_]+)=");
  RE2::GlobalReplace(&s, re, R"("\1":)");
  return s;
}

TEST(LabelMembers, AgreesWithThePattern) {
  const struct {
    int line;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {__LINE__, R"(code="200",method="get"} 1027)", R"("code":"200","method":"get"} 1027)"},
      {__LINE__, "", ""},
      {__LINE__, "=", "="},
      {__LINE__, "a=", R"("a":)"},
      {__LINE__, "==a=", R"(=="a":)"},
      {__LINE__, "a==b", R"("a":=b)"},
      {__LINE__, "a=b=c", R"("a":"b":c)"},
      {__LINE__, "AZaz09_=", R"("AZaz09_":)"},
      // "-", "." and non-ASCII bytes end a key.
      {__LINE__, "a-b=c", R"(a-"b":c)"},
      {__LINE__, "a.b=c", R"(a."b":c)"},
      {__LINE__, "\xc3\xa9t\xc3\xa9=1", "\xc3\xa9t\xc3\xa9=1"},
      {__LINE__, "x\xc3\xa9y=1", "x\xc3\xa9\"y\":1"},
      {__LINE__, "\xff=1", "\xff=1"},
      {__LINE__,
       "a\xff"
       "b=1",
       "a\xff\"b\":1"},
      {__LINE__, "a\0b=1"sv, "a\0\"b\":1"sv},
      // Backslashes are doubled and never part of a key.
      {__LINE__, R"(\)", R"(\\)"},
      {__LINE__, R"(a\=b)", R"(a\\=b)"},
      {__LINE__, R"(\a=b)", R"(\\"a":b)"},
      {__LINE__, R"(a=\)", R"("a":\\)"},
      {__LINE__, R"(p="C:\\dir",q="\"x\"")", R"("p":"C:\\\\dir","q":"\\"x\\"")"},
      {__LINE__, " a = b", " a = b"},
      {__LINE__, "a b=c", R"(a "b":c)"},
      {__LINE__, "}a=1", R"(}"a":1)"},
      // Keys are found sixteen bytes at a time: keys and texts around that width, and
      // the bytes just outside the ranges of word bytes right before a key.
      {__LINE__, "0123456789abcdef=1", R"("0123456789abcdef":1)"},
      {__LINE__, "x0123456789abcdef=1", R"("x0123456789abcdef":1)"},
      {__LINE__, "v=\"0123456789abcdef\",abcdefghijklmnopqrstu=1",
       R"("v":"0123456789abcdef","abcdefghijklmnopqrstu":1)"},
      {__LINE__, "v=\"0123456789abcdef\",0123456789abcdef=1",
       R"("v":"0123456789abcdef","0123456789abcdef":1)"},
      {__LINE__, "/a=1:b=2@c=3[d=4`e=5{f=6^g=7\x7fh=8",
       R"(/"a":1:"b":2@"c":3["d":4`"e":5{"f":6^"g":7)"
       "\x7f\"h\":8"},
      {__LINE__, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9Zz_9=1",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"Zz_9\":1"},
      {__LINE__, R"(k="a\\b",\l=1,mmmmmmmmmmmmmmmmmm\n=2)",
       R"("k":"a\\\\b",\\"l":1,mmmmmmmmmmmmmmmmmm\\"n":2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(oracle(c.in), c.want) << "the table row itself is wrong";
    EXPECT_EQ(labelMembers(c.in), c.want);
  }
}

TEST(Lines, CountAndSplit) {
  const struct {
    int line;
    std::string_view body;
    std::vector<std::string_view> want;
  } cases[] = {
      {__LINE__, "", {""}},         {__LINE__, "a", {"a"}},
      {__LINE__, "a\n", {"a", ""}}, {__LINE__, "a\n\nb\n", {"a", "", "b", ""}},
      {__LINE__, "\n", {"", ""}},   {__LINE__, "a\r\nb", {"a\r", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string_view> got;
    forEachLine(c.body, [&](std::string_view l) {
      got.push_back(l);
      return true;
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(countLines(c.body), c.want.size());
  }
}

TEST(Lines, CountOverLongBodies) {
  // Bodies past the counter's block size, with line feeds on and around its edges.
  std::vector<std::string> bodies = {std::string(300, '\n'), std::string(300, 'x')};
  for (std::size_t at : {0, 62, 63, 64, 65, 127, 128, 129, 191, 192, 299}) {
    std::string body(300, 'x');
    body[at] = '\n';
    bodies.push_back(body);
  }
  std::string every7th;
  for (int i = 0; i < 1000; ++i) every7th += i % 7 == 6 ? '\n' : 'y';
  bodies.push_back(every7th);
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 70));
    for (std::size_t size : {body.size(), body.size() - 1, std::size_t{64}, std::size_t{65}}) {
      const std::string_view piece(body.data(), size);
      EXPECT_EQ(countLines(piece), std::count(piece.begin(), piece.end(), '\n') + 1u) << size;
    }
  }
}

TEST(Lines, StopWhenAsked) {
  std::vector<std::string_view> got;
  forEachLine("a\nb\nc", [&](std::string_view l) {
    got.push_back(l);
    return l != "b";
  });
  EXPECT_EQ(got, (std::vector<std::string_view>{"a", "b"}));
}

TEST(SampleRecord, LineTimeLabel) {
  RecordBuffer buf;
  const std::string_view label = R"({"push_job":"samples","scrape":"db1","cluster":"prod"})";
  buildSampleRecord(buf, "select 1", kTime, label);
  EXPECT_EQ(buf.view(),
            tabs(R"(select 1|1700000000|{"push_job":"samples","scrape":"db1","cluster":"prod"})"));
  // Tabs and carriage returns in the line are not touched.
  buildSampleRecord(buf, "a\tb\r", kTime, "{}");
  EXPECT_EQ(buf.view(), "a\tb\r\t1700000000\t{}");
  // Built in a run, after a metric record, as in a buffer.
  RecordRun run;
  run.add("first", 1);
  addSampleRecord(run, 3, "select 1", kTime, label);
  ASSERT_EQ(run.size(), 2u);
  EXPECT_EQ(run.record(0), "first");
  EXPECT_EQ(run.record(1),
            tabs(R"(select 1|1700000000|{"push_job":"samples","scrape":"db1","cluster":"prod"})"));
  EXPECT_EQ(run.line(1), 3u);
}

}  // namespace
}  // namespace florim::scraper
