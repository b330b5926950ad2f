// What the scrapes of one process share: the HTTP client, whose connections stay open
// from one tick to the next, and the buffers that pages and records are built in.
// Scrapes run one after another on the scrape cycle's thread, so nothing here is locked.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "error.h"
#include "scraper/http_client.h"
#include "scraper/record_format.h"

namespace florim::scraper {

// Buffers above this size are given back after their scrape, so that one large page
// does not stay resident until the next tick.
inline constexpr std::size_t kKeptBufferSize = 1 << 20;

// The scratch of turning one page into records.
struct RecordScratch {
  RecordBuffer record;
  std::string labels;   // the page's merged label object, without its "}"
  std::string refusal;  // why the producer refused a record
};

class ScrapeSession {
 public:
  static Result<std::unique_ptr<ScrapeSession>> create(const HttpClient::Options& options);

  HttpClient& http() { return *http_; }
  std::string& body() { return body_; }
  RecordScratch& scratch() { return scratch_; }

  // Gives back the body and record buffers if they grew beyond kKeptBufferSize.
  void releaseLarge();

  explicit ScrapeSession(std::unique_ptr<HttpClient> http) : http_(std::move(http)) {}

 private:
  std::unique_ptr<HttpClient> http_;
  std::string body_;
  RecordScratch scratch_;
};

// The session of the program's scrapes, made on first use with the program's HTTP
// settings (60 s stall timeout). The targets are plain values and cannot carry it.
Result<ScrapeSession*> processSession();

// Calls session.releaseLarge() when the scrape that holds it ends, on every path.
class ReleaseAfterScrape {
 public:
  explicit ReleaseAfterScrape(ScrapeSession& session) : session_(session) {}
  ~ReleaseAfterScrape() { session_.releaseLarge(); }
  ReleaseAfterScrape(const ReleaseAfterScrape&) = delete;
  ReleaseAfterScrape& operator=(const ReleaseAfterScrape&) = delete;

 private:
  ScrapeSession& session_;
};

// The current time as decimal seconds since the epoch, written into `buf`.
std::string_view epochSeconds(char (&buf)[24]);

}  // namespace florim::scraper
