// Record building from a 100,000-line metrics page: lines per second on one core, and
// heap allocations per page once the buffer has grown (there should be none).
//   build/bin/bench_record_building
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "counting_new.h"
#include "metrics_page.h"
#include "scraper/record_format.h"

namespace {

using namespace florim::scraper;

constexpr std::size_t kLines = 100000;
// Lines per second. main's exit status depends on kTarget; kAim is only printed.
constexpr double kTarget = 2.5e6;
constexpr double kAim = 7e6;

const std::string& page() {
  // Built on the first call, which comes before the timed loop, and then shared by later calls.
  static const std::string p = florim::bench::metricsPage(kLines);
  return p;
}

void BM_BuildMetricRecords(benchmark::State& state) {
  const std::string& body = page();
  std::string open;
  mergeLabels(open, R"({"push_job":"tessel","host":"db1","cluster":"prod"})", "");
  const MetricPage metrics{open, "1700000000"};
  RecordBuffer buf;
  std::size_t bytes = 0;
  const auto buildAll = [&] {
    forEachLine(body, [&](std::string_view line) {
      if (buildMetricRecord(buf, line, metrics) == LineResult::record) bytes += buf.view().size();
      return true;
    });
  };
  buildAll();  // grows the buffer once
  long allocs = 0;
  for (auto _ : state) {
    // Read close around buildAll, so that allocations made by the benchmark library between
    // iterations stay out of the sum.
    const long before = florim::test::heapAllocations.load(std::memory_order_relaxed);
    buildAll();
    allocs += florim::test::heapAllocations.load(std::memory_order_relaxed) - before;
    // Makes the total count as used, so the compiler cannot drop the work behind it.
    benchmark::DoNotOptimize(bytes);
  }
  // From this the library derives items_per_second, which SummaryReporter looks up by name: 10
  // iterations in 0.2 s are 1000000 lines, or 5 M a second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.counters["allocs_per_page"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.counters["page_MiB"] = static_cast<double>(body.size()) / (1 << 20);
}
BENCHMARK(BM_BuildMetricRecords)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Prints the rate against the target after the usual table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}
  // The starting values fail both tests in main, so a run in which the benchmark never reported,
  // for example because a filter left it out, does not pass. If several runs are reported, the
  // last one with the counter wins.
  double rate = 0, allocs = -1;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (auto it = r.counters.find("items_per_second"); it != r.counters.end()) rate = it->second;
      if (auto it = r.counters.find("allocs_per_page"); it != r.counters.end()) allocs = it->second;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "record building: %.2f M lines/s; %.2fx the 2.5 M target, %.2fx the 7 M aim; "
      "%g heap allocations per page after the first\n",
      reporter.rate / 1e6, reporter.rate / kTarget, reporter.rate / kAim, reporter.allocs);
  benchmark::Shutdown();
  // Success needs both the target rate and an average of exactly 0 allocations; a single one in
  // any timed iteration gives status 1.
  return reporter.rate >= kTarget && reporter.allocs == 0 ? 0 : 1;
}
