// Building the records of a page a second time, in the same buffer, must not touch the
// heap. This binary counts every operator new, so it holds only this check.
#include <gtest/gtest.h>

#include <string>

#include "counting_new.h"
#include "scraper/record_format.h"

namespace florim::scraper {
namespace {

TEST(RecordAllocations, SecondBuildOfAPageAllocatesNothing) {
  std::string page =
      "# HELP db_queries_total Queries run.\n"
      "# TYPE db_queries_total counter\n"
      "db_queries_total{node=\"leaf-1\",kind=\"select\"} 1027\n"
      "db_uptime_seconds 81234.5 1699999999000\n"
      "db_path{dir=\"C:\\\\data\",query=\"a=b\"} 1\n"
      "404 page not found\r\n"
      "x{} 1\n"
      "broken{a=\"1\"\n";
  page += "wide{v=\"" + std::string(100000, 'w') + "\"} 1\n";

  std::string open;
  mergeLabels(open, R"({"push_job":"tessel","host":"db1","cluster":"prod"})", {});
  const MetricPage metrics{open, "1700000000"};
  RecordBuffer buf;
  std::size_t bytes = 0;
  const auto buildAll = [&] {
    forEachLine(page, [&](std::string_view line) {
      if (buildMetricRecord(buf, line, metrics) == LineResult::record) bytes += buf.view().size();
      buildSampleRecord(buf, line, metrics.scrapeTime, open);
      bytes += buf.view().size();
      return true;
    });
  };

  buildAll();
  const long before = florim::test::heapAllocations.load();
  buildAll();
  EXPECT_EQ(florim::test::heapAllocations.load() - before, 0);
  EXPECT_GT(bytes, 200000u);
}

}  // namespace
}  // namespace florim::scraper
