// The scrape target set: which pages of which hosts florim scrapes, under which topic
// and with which label. Built once at start-up from the settings, then handed to the
// scrape cycle, which walks it on every tick.
//
//   TargetSet pushScrapers = buildScrapers(settings, systemHostname);
//   for (const auto& [target, enabled] : pushScrapers)
//     if (enabled) Status s = scrapeTarget(target, producer, session);
#pragma once

#include <string>
#include <unordered_map>
#include <variant>

#include "error.h"
#include "scraper/activities_scraper.h"
#include "scraper/metrics_scraper.h"
#include "settings.h"
#include "startup.h"

namespace florim {

class Producer;

// A target is identified by its kind and every one of its fields. The variant is the
// one way targets are dispatched (see scraper/scraper.h for why it is not a base class).
using Target = std::variant<scraper::ScrapeMetrics, scraper::ScrapeSamples>;
static_assert(scraper::Scraper<scraper::ScrapeMetrics> && scraper::Scraper<scraper::ScrapeSamples>);

// Each target with its enabled flag. Equal targets collapse into one entry, and the
// walking order is unspecified: nothing may rely on it.
using TargetSet = std::unordered_map<Target, bool>;

// Builds the target set from the settings. Never fails: a failed host-name lookup is
// logged and "localhost" used; malformed values end up in URLs and labels unchanged.
// Logs the URL of every target at info level.
TargetSet buildScrapers(const Settings& settings, const HostnameLookup& lookupHostname);

const std::string& targetUrl(const Target& target);

// "{Id Url KafkaTopic Label dynTags Mode}" for metrics, "{Id Url KafkaTopic Label Mode}"
// for samples: the form the "Scrape error" line shows.
std::string targetText(const Target& target);

// Scrapes the target with `producer` (which may be absent) through `session`.
Status scrapeTarget(const Target& target, Producer* producer, scraper::ScrapeSession& session);

}  // namespace florim
