// The interface of a scrape target. The target set holds the two kinds of target,
// ScrapeMetrics and ScrapeSamples, as plain values keyed by all their fields; the scrape
// cycle calls Scrape on each enabled one, one after another, on its own thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "error.h"

namespace florim {
class Producer;
}

namespace florim::scraper {

class Scraper {
 public:
  virtual ~Scraper() = default;

  // The target's Id.
  virtual const std::string& Name() const = 0;

  // Fetches the target's page and produces its records. `producer` may be absent.
  // Works on a copy of the target: nothing a scrape learns reaches the next one.
  virtual Status Scrape(Producer* producer) const = 0;

 protected:
  Scraper() = default;
  Scraper(const Scraper&) = default;
  Scraper& operator=(const Scraper&) = default;
};

// Combines the hashes of a target's fields, in order.
template <class... Fields>
std::size_t hashFields(const Fields&... fields) {
  std::size_t h = 0;
  ((h ^= std::hash<Fields>{}(fields) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)), ...);
  return h;
}

}  // namespace florim::scraper
