// Generator of the benchmark page; see metrics_page.h.
#include "metrics_page.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace florim::bench {
namespace {

// Builds synthetic metrics pages as text, either as a flat run of series lines or grouped into
// families with HELP and TYPE lines. Each page has one generator, passed by reference through the
// label and sample helpers, so every draw advances the same state. The output therefore depends on
// the order of the draws as well as on the seed: adding, dropping or moving one changes what
// follows.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {  // splitmix64
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be zero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

constexpr std::array<std::string_view, 12> kUnlabelled = {
    "db_status_threads_connected",
    "db_status_threads_running",
    "db_status_uptime_seconds",
    "db_status_queries_total",
    "db_status_bytes_received_total",
    "db_status_bytes_sent_total",
    "process_cpu_seconds_total",
    "process_resident_memory_bytes",
    "process_open_fds",
    "db_global_variables_max_connections",
    "db_cluster_leaves_online",
    "db_cluster_aggregators_online",
};

constexpr std::array<std::string_view, 8> kLabelled = {
    "db_table_rows_total",       "db_table_memory_bytes",
    "db_query_duration_seconds", "db_partition_replication_lag_seconds",
    "db_columnstore_segments",   "db_pipeline_batches_total",
    "db_workload_queries_total", "db_node_disk_bytes",
};

constexpr std::array<std::string_view, 6> kKeys = {"database", "table",    "partition",
                                                   "node",     "instance", "role"};

// Raw strings, so each backslash reaches the page as written. The \n stays two characters; a real
// line feed would split the series line.
constexpr std::array<std::string_view, 4> kEscaped = {R"(SELECT * FROM t WHERE a = \"x\")",
                                                      R"(C:\\data\\db)", R"(line one\nline two)",
                                                      R"(a=b, c=\"d\")"};

// The labels of one labelled series, "{" to "}".
void appendLabels(std::string& page, Rng& rng) {
  page += '{';
  // 3 to 6 labels. The upper end equals the size of kKeys, which is indexed by k below, so raising
  // it needs more keys.
  const std::size_t labels = 3 + rng.below(4);
  for (std::size_t k = 0; k < labels; ++k) {
    if (k != 0) page += ',';
    page += kKeys[k];
    page += "=\"";
    // The draw is made for the last label only, so about one labelled series in ten carries an
    // escaped value.
    if (k == labels - 1 && rng.below(10) == 0) {
      page += kEscaped[rng.below(kEscaped.size())];
    } else {
      page += kKeys[k].substr(0, 3);
      page += '_';
      page += std::to_string(rng.below(1000));
    }
    page += '"';
  }
  page += '}';
}

// " value[ timestamp]" and the line feed.
void appendSample(std::string& page, Rng& rng) {
  page += ' ';
  page += std::to_string(rng.below(100000000));
  if (rng.below(4) == 0) {
    page += '.';
    page += std::to_string(rng.below(1000));
  }
  if (rng.below(7) == 0) {
    page += ' ';
    page += std::to_string(1699999990000ULL + rng.below(10000));
  }
  page += '\n';
}

}  // namespace

std::string metricsPage(std::size_t lines, std::uint64_t seed) {
  Rng rng{seed};
  std::string page;
  page.reserve(lines * 110);
  for (std::size_t i = 0; i < lines; ++i) {
    if (i % 3 == 0) {
      page += kUnlabelled[rng.below(kUnlabelled.size())];
    } else {
      page += kLabelled[rng.below(kLabelled.size())];
      appendLabels(page, rng);
    }
    appendSample(page, rng);
  }
  return page;
}

std::string exporterPage(std::size_t series, std::uint64_t seed) {
  Rng rng{seed};
  std::string page;
  page.reserve(series * 110);
  for (std::size_t family = 0, made = 0; made < series; ++family) {
    const bool labelled = family % 3 != 0;
    const std::string_view base = labelled ? kLabelled[rng.below(kLabelled.size())]
                                           : kUnlabelled[rng.below(kUnlabelled.size())];
    // The family number keeps names distinct when the same base is drawn again.
    const std::string name = std::string(base) + "_" + std::to_string(family);
    // Tests the base, because the number appended to the name hides the "_total" ending.
    const bool counter = base.ends_with("_total");
    page += "# HELP " + name + " The " + std::string(base) + " of family " +
            std::to_string(family) + ".\n";
    page += "# TYPE " + name + (counter ? " counter\n" : " gauge\n");
    // A labelled family draws 20 to 200 series, cut to what is left: with 50 asked for, family 0
    // makes 1 and a draw of 120 for family 1 becomes 49.
    const std::size_t count = std::min(series - made, labelled ? 20 + rng.below(181) : 1);
    for (std::size_t i = 0; i < count; ++i) {
      page += name;
      if (labelled) appendLabels(page, rng);
      appendSample(page, rng);
    }
    made += count;
  }
  return page;
}

}  // namespace florim::bench
