// Records for tests: a sink for the scrapers that collects every record, and refuses or
// gives up on the ones a test picks, the way the producer can; and records with their
// scrape time checked and masked.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scraper/record_sink.h"

namespace florim::test {

class CollectingSink : public scraper::RecordSink {
 public:
  // Decides the outcome of each record; queued when unset.
  std::function<Produced(std::string_view)> outcome;
  std::vector<std::string> records;

  Produced put(std::string_view record, std::string* refusal) override {
    const Produced p = outcome ? outcome(record) : Produced::queued;
    if (p == Produced::queued) records.emplace_back(record);
    if (p == Produced::refused && refusal != nullptr) *refusal = "Broker: Message size too large";
    return p;
  }
};

inline long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `record` with its TAB-separated field `index` (negative counts from the end) shown
// as `mark`, after checking that it is a time in seconds within [from, to]. A missing
// field or a bad time fails the test.
inline std::string maskTime(const std::string& record, int index, long long from, long long to,
                            std::string_view mark = "T") {
  std::vector<std::string> fields(1);
  for (const char c : record) {
    if (c == '\t')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  const std::size_t i = index < 0 ? fields.size() + index : static_cast<std::size_t>(index);
  if (i >= fields.size()) {
    ADD_FAILURE() << "no field " << index << " in " << record;
    return record;
  }
  const std::string& t = fields[i];
  const bool digits = !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
  const long long seconds = digits && t.size() < 19 ? std::stoll(t) : -1;
  EXPECT_TRUE(seconds >= from && seconds <= to)
      << "time " << t << " not in [" << from << ", " << to << "]: " << record;
  fields[i] = mark;
  std::string joined;
  for (std::size_t k = 0; k < fields.size(); ++k) joined += (k ? "\t" : "") + fields[k];
  return joined;
}

// maskTime of each record, with "|" for TAB.
inline std::vector<std::string> withTimeAt(const std::vector<std::string>& records, int index,
                                           long long from, long long to) {
  std::vector<std::string> out;
  for (const std::string& r : records) {
    std::string masked = maskTime(r, index, from, to);
    std::replace(masked.begin(), masked.end(), '\t', '|');
    out.push_back(masked);
  }
  return out;
}

}  // namespace florim::test
