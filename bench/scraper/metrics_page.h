// A generated metrics page shaped like a database exporter's: a third of the lines
// unlabelled, two thirds with 3 to 6 labels, some label values with escapes, some lines
// with a timestamp. The same seed gives the same page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace florim::bench {

std::string metricsPage(std::size_t lines, std::uint64_t seed = 42);

// The same kinds of series, grouped as an exporter serves them: metric families, each
// opened by its HELP and TYPE lines, an unlabelled family with one series, a labelled
// one with 20 to 200. `series` lines make records; the HELP and TYPE lines come on top.
std::string exporterPage(std::size_t series, std::uint64_t seed = 42);

}  // namespace florim::bench
