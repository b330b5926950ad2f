// The scrape session of a cycle; see scrape_session.h.
#include "scraper/scrape_session.h"

#include <malloc.h>

#include <charconv>
#include <chrono>

namespace florim::scraper {
namespace {

// Sets the allocator up for a cycle of ticks: allocations below 4 MiB come from the
// heap, and a heap keeps up to 12 MiB free at its end rather than giving it back at
// once (glibc gives back what lies past about twice its largest recently freed
// allocation). The thresholds are the process's, for every thread's allocations from
// then on; every ScrapeSession sets them, since its ticks rely on them.
void keepHeapBetweenTicks() {
  // A tick of a large page allocates librdkafka's messages for the records it is ahead
  // of the reports by (several MiB) and its produce requests (up to about 600 KiB
  // each) afresh. With glibc's own thresholds the requests start out as mappings of
  // their own, unmapped on free, and the heap is trimmed back whenever its free end
  // passes twice the largest of them, so every tick faults the same memory in again, a
  // fault per 4 KiB: about a tenth of a scrape's CPU. Setting either threshold also
  // fixes the other, which glibc would otherwise move as blocks are freed.
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptHeapBytes));
}

}  // namespace

ScrapeSession::ScrapeSession(const HttpClient::Options& options, std::stop_token stop)
    : stop_(stop), http_(HttpClient::create(options, std::move(stop))) {
  keepHeapBetweenTicks();
}

Result<HttpClient*> ScrapeSession::http() {
  if (!http_) return http_.error();
  return http_->get();
}

void ScrapeSession::releaseAfterPass() {
  if (body_.capacity() > kKeptBufferSize) Body().swap(body_);
  if (scratch_.run.capacity() > kKeptBufferSize) scratch_.run.release();
  // The next tick reuses what this one freed, unless more is free than the tick of an
  // ordinary large page needs: after a far larger page, or records queued while Kafka
  // was away. That heap is spread over the allocator's per-thread arenas and held in
  // place by blocks still in use, so only a trim gives it back.
  if (::mallinfo2().fordblks > kKeptHeapBytes) ::malloc_trim(0);
}

std::string_view epochSeconds(char (&buf)[24]) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const auto end = std::to_chars(buf, buf + sizeof buf, now.count()).ptr;
  return {buf, static_cast<std::size_t>(end - buf)};
}

}  // namespace florim::scraper
