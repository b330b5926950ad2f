// What the scrapes of one scrape cycle share: the HTTP client, whose connections stay
// open from one tick to the next, and the buffers that pages and records are built in.
// The cycle makes one session and hands it to every scrape; scrapes run one after
// another on the cycle's thread, so nothing here is locked.
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "error.h"
#include "produced.h"
#include "scraper/http_client.h"
#include "scraper/record_format.h"

namespace florim::scraper {

// Buffers above this size are given back after a pass, so that one large page does
// not stay resident until the next tick.
inline constexpr std::size_t kKeptBufferSize = 1 << 20;
// The freed heap that a pass leaves for the next one to reuse; beyond it, the whole
// freed heap goes back to the system.
inline constexpr std::size_t kKeptHeapBytes = std::size_t{12} << 20;

// The scratch of turning one page into records.
struct RecordScratch {
  std::string labels;   // the page's merged label object, without its "}"
  RecordRun run;        // the records being gathered to be handed on together
};

class ScrapeSession {
 public:
  // Makes the HTTP client. Should that fail, every scrape through this session fails
  // with the reason: a scrape error, not an end of the program. A stop requested on
  // `stop` cuts the transfer in progress short (see HttpClient::create). Sets the
  // process's allocator up for ticks: blocks under 4 MiB from the heap, and up to
  // kKeptHeapBytes kept free at its end.
  explicit ScrapeSession(const HttpClient::Options& options = {}, std::stop_token stop = {});
  ScrapeSession(const ScrapeSession&) = delete;
  ScrapeSession& operator=(const ScrapeSession&) = delete;

  // The client, or why there is none.
  Result<HttpClient*> http();
  Body& body() { return body_; }
  RecordScratch& scratch() { return scratch_; }
  // A stop was requested: a transfer that failed was cut short by it, not by its peer.
  bool stopRequested() const { return stop_.stop_requested(); }

  // Once a pass over the targets is done and flushed: gives back the body and record
  // buffers if they grew beyond kKeptBufferSize, and then the heap that the pass freed
  // (the buffers, librdkafka's messages of delivered records and its produce requests)
  // to the system if more than kKeptHeapBytes of it is free.
  void releaseAfterPass();

 private:
  std::stop_token stop_;
  Result<std::unique_ptr<HttpClient>> http_;
  Body body_;
  RecordScratch scratch_;
};

// The current time as decimal seconds since the epoch, written into `buf`.
std::string_view epochSeconds(char (&buf)[24]);

}  // namespace florim::scraper
