// Page bodies: large blocks in mappings of their own with 4 KiB pages, given back when
// freed; contents kept across growth.
#include "scraper/body_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace florim::scraper {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The mapping of /proc/self/smaps that holds `p`: its start and its THPeligible field.
struct Mapping {
  std::uintptr_t start = 0;
  bool hugePageEligible = false;
};

std::optional<Mapping> mappingOf(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::optional<Mapping> found;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> start >> dash >> end && dash == '-') {
      if (found) return found;  // the next mapping begins
      if (start <= at && at < end) found = Mapping{start, false};
    } else if (found && line.starts_with("THPeligible:")) {
      found->hugePageEligible = line.find('1') != std::string::npos;
    }
  }
  return found;
}

// The resident KiB of the mappings of /proc/self/smaps that overlap [p, p + bytes).
std::size_t residentKiB(const void* p, std::size_t bytes) {
  const auto from = reinterpret_cast<std::uintptr_t>(p), to = from + bytes;
  std::ifstream smaps("/proc/self/smaps");
  std::size_t kib = 0;
  bool overlaps = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> start >> dash >> end && dash == '-') {
      overlaps = start < to && from < end;
    } else if (overlaps && line.starts_with("Rss:")) {
      kib += std::stoul(line.substr(4));
    }
  }
  return kib;
}

TEST(BodyMemory, LargeBlocksAreMappingsOfTheirOwnWithoutHugePagesGivenBackWhenFreed) {
  const struct {
    std::size_t bytes;
    bool ownMapping;
  } cases[] = {{kMiB, false}, {kOwnMappingSize - 1, false}, {kOwnMappingSize, true},
               {5 * kMiB + 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const void* data = nullptr;
    {
      Body body;
      body.reserve(c.bytes);
      body.assign(c.bytes, 'x');  // every page written
      data = body.data();
      ASSERT_EQ(body.size(), c.bytes);
      if (!c.ownMapping) continue;
      const std::optional<Mapping> m = mappingOf(data);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->start, reinterpret_cast<std::uintptr_t>(data));
      EXPECT_FALSE(m->hugePageEligible);
    }
    if (c.ownMapping) {
      EXPECT_FALSE(mappingOf(data)) << "still mapped after the body went";
    }
  }
}

// A body is resident for what it holds: a huge page would keep up to 2 MiB more for a
// few bytes past a 2 MiB boundary.
TEST(BodyMemory, ABodyIsResidentForWhatItHolds) {
  for (const std::size_t bytes : {kOwnMappingSize + 4096, 3 * kOwnMappingSize + 100 * 1024}) {
    SCOPED_TRACE(bytes);
    Body body;
    body.reserve(bytes);
    body.assign(bytes, 'x');
    // The text, its terminating NUL and the 4 KiB page that holds it.
    EXPECT_LE(residentKiB(body.data(), bytes), bytes / 1024 + 8);
  }
}

TEST(BodyMemory, GrowingAcrossTheThresholdKeepsTheText) {
  Body body;
  std::string expected;
  for (int i = 0; expected.size() < 5 * kMiB; ++i) {
    const std::string line = "db_rows_total{table=\"t" + std::to_string(i) + "\"} 1\n";
    body += line;
    expected += line;
  }
  EXPECT_GE(body.capacity(), kOwnMappingSize);
  EXPECT_TRUE(std::string_view(body) == expected);
  body.shrink_to_fit();
  EXPECT_TRUE(std::string_view(body) == expected);
  Body().swap(body);
  EXPECT_TRUE(body.empty());
}

}  // namespace
}  // namespace florim::scraper
