// The interface of a scrape target, as a concept. The two kinds of target,
// ScrapeMetrics and ScrapeSamples, are plain values keyed by all their fields; the target
// set holds them in a std::variant and dispatches with std::visit (see targets.h), so
// there is no virtual base: a variant gives the set value equality and hashing across
// the kinds, without a heap object per target or a polymorphic copy. The scrape cycle
// calls Scrape on each enabled target, one after another, on its own thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <string>

#include "error.h"

namespace florim {
class Producer;
}

namespace florim::scraper {

class ScrapeSession;

// A target: a regular value (copied, compared, hashed by every field) with
//  - Name(): the target's Id;
//  - Scrape(producer, session): fetches the target's page through the session and
//    produces its records; `producer` may be absent. Works on a copy of the target:
//    nothing a scrape learns reaches the next one;
//  - Scrape(producer): the same through a session of its own, for a call on its own;
//  - str(): its field values in field order, as the "Scrape error" line shows them.
template <class T>
concept Scraper = std::regular<T> && requires(const T& t, Producer* p, ScrapeSession& s) {
  { t.Name() } -> std::same_as<const std::string&>;
  { t.Scrape(p, s) } -> std::same_as<Status>;
  { t.Scrape(p) } -> std::same_as<Status>;
  { t.str() } -> std::same_as<std::string>;
  { std::hash<T>{}(t) } -> std::convertible_to<std::size_t>;
};

// Combines the hashes of a target's fields, in order.
template <class... Fields>
std::size_t hashFields(const Fields&... fields) {
  std::size_t h = 0;
  ((h ^= std::hash<Fields>{}(fields) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)), ...);
  return h;
}

}  // namespace florim::scraper
