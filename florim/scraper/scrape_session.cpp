// The process's scrape session; see scrape_session.h.
#include "scraper/scrape_session.h"

#include <malloc.h>

#include <charconv>
#include <chrono>

namespace florim::scraper {

Result<std::unique_ptr<ScrapeSession>> ScrapeSession::create(const HttpClient::Options& options) {
  auto http = HttpClient::create(options);
  if (!http) return http.error();
  return std::make_unique<ScrapeSession>(std::move(*http));
}

void ScrapeSession::releaseLarge() {
  bool released = false;
  if (body_.capacity() > kKeptBufferSize) {
    std::string().swap(body_);
    released = true;
  }
  if (scratch_.record.capacity() > kKeptBufferSize) {
    scratch_.record.release();
    released = true;
  }
  // glibc keeps a freed block of this size in its heap once it has raised its mmap
  // threshold, which it does after the first such free; trimming gives the pages back.
  if (released) malloc_trim(0);
}

Result<ScrapeSession*> processSession() {
  static Result<std::unique_ptr<ScrapeSession>> session = ScrapeSession::create({});
  if (!session) return session.error();
  return session->get();
}

std::string_view epochSeconds(char (&buf)[24]) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const auto end = std::to_chars(buf, buf + sizeof buf, now.count()).ptr;
  return {buf, static_cast<std::size_t>(end - buf)};
}

}  // namespace florim::scraper
