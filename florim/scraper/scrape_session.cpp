// The scrape session of a cycle; see scrape_session.h.
#include "scraper/scrape_session.h"

#include <malloc.h>

#include <charconv>
#include <chrono>

namespace florim::scraper {

ScrapeSession::ScrapeSession(const HttpClient::Options& options, std::stop_token stop)
    : stop_(stop), http_(HttpClient::create(options, std::move(stop))) {}

Result<HttpClient*> ScrapeSession::http() {
  if (!http_) return http_.error();
  return http_->get();
}

void ScrapeSession::releaseAfterPass() {
  if (body_.capacity() > kKeptBufferSize) Body().swap(body_);
  if (scratch_.record.capacity() > kKeptBufferSize) scratch_.record.release();
  if (scratch_.run.capacity() > kKeptBufferSize) scratch_.run.release();
  // A large page leaves tens of MiB of freed heap behind, spread over the allocator's
  // per-thread arenas (librdkafka frees its copies of the records on its own
  // threads), and glibc keeps a freed block of a page's size in its heap once it has
  // raised its mmap threshold, which it does after the first such free. Trimming gives
  // the pages back rather than holding them all period.
  ::malloc_trim(0);
}

std::string_view epochSeconds(char (&buf)[24]) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const auto end = std::to_chars(buf, buf + sizeof buf, now.count()).ptr;
  return {buf, static_cast<std::size_t>(end - buf)};
}

}  // namespace florim::scraper
