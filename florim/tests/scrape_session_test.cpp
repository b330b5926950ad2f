// What a scrape session leaves resident between ticks: the heap that an ordinary tick
// freed stays for the next one to reuse; a far larger one goes back to the system.
#include "scraper/scrape_session.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace florim::scraper {
namespace {

#if !defined(__SANITIZE_ADDRESS__)  // its allocator quarantines what is freed
long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Each test case runs in a process of its own, where glibc's thresholds have not moved
// yet: without the session's setting, a block of 1 MiB would be a mapping of its own,
// unmapped when freed and faulted in afresh on every tick.
TEST(ScrapeSession, ItsTicksTakeBlocksUnderFourMiBFromTheHeap) {
  ScrapeSession session;
  for (const std::size_t bytes : {std::size_t{256} << 10, std::size_t{1} << 20,
                                  std::size_t{3} << 20}) {
    SCOPED_TRACE(bytes);
    const std::size_t mapped = ::mallinfo2().hblks;
    const auto block = std::make_unique<char[]>(bytes);
    EXPECT_EQ(::mallinfo2().hblks, mapped) << "a mapping of its own";
  }
}

TEST(ScrapeSession, KeepsTheHeapAnOrdinaryTickFreedAndGivesBackMore) {
  ScrapeSession session;
  const struct {
    std::size_t freed;
    bool givenBack;
  } cases[] = {{kKeptHeapBytes / 2, false}, {3 * kKeptHeapBytes, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freed);
    // Records' copies, as a tick leaves them: freed, below a block still in use, so
    // that the heap cannot simply shrink from its end.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t held = 0; held < c.freed; held += 512) {
      blocks.emplace_back(new char[512]);
      blocks.back()[0] = 1;  // resident
    }
    const auto pin = std::make_unique<char[]>(64);
    blocks.clear();
    const long before = residentKiB();
    session.releaseAfterPass();
    const long givenBack = before - residentKiB();
    if (c.givenBack) {
      EXPECT_GT(givenBack, static_cast<long>(c.freed / 2 / 1024)) << "KiB given back";
    } else {
      EXPECT_LT(givenBack, static_cast<long>(c.freed / 4 / 1024)) << "KiB given back";
    }
  }
}
#endif

}  // namespace
}  // namespace florim::scraper
