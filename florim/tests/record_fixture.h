// Test sinks for the scrapers: collect every record, and refuse or give up on the ones
// a test picks, the way the producer can.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "scraper/record_sink.h"

namespace florim::testing {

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

// Replaces the TAB-separated field `index` (negative counts from the end) of each
// record by "T", after checking that it is a time in [from, to]. Records are written
// with "|" for TAB.
inline std::vector<std::string> withTimeAt(const std::vector<std::string>& records, int index,
                                           long long from, long long to) {
  std::vector<std::string> out;
  for (const std::string& r : records) {
    std::vector<std::string> fields(1);
    for (const char c : r) {
      if (c == '\t')
        fields.emplace_back();
      else
        fields.back() += c;
    }
    const std::size_t i = index < 0 ? fields.size() + index : static_cast<std::size_t>(index);
    if (i >= fields.size()) {
      ADD_FAILURE() << "no field " << index << " in " << r;
      continue;
    }
    const long long t = std::stoll(fields[i]);
    EXPECT_TRUE(t >= from && t <= to) << fields[i] << " not in [" << from << ", " << to << "]";
    fields[i] = "T";
    std::string joined;
    for (std::size_t k = 0; k < fields.size(); ++k) joined += (k ? "|" : "") + fields[k];
    out.push_back(joined);
  }
  return out;
}

}  // namespace florim::testing
