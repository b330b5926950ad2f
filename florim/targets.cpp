// Building the scrape target set; see targets.h.
#include "targets.h"

#include <string_view>
#include <vector>

#include "log/log.h"

namespace florim {
namespace {

using scraper::ScrapeMetrics;
using scraper::ScrapeSamples;

// Splits at every comma. Empty pieces are kept and nothing is trimmed, so an empty
// text gives one empty piece: the builder decides what an empty piece means.
std::vector<std::string_view> splitList(std::string_view list) {
  // The pieces are views into the caller's text, which must outlive them. "9104,,9105" gives
  // "9104", "" and "9105", and the result holds at least one piece, so taking element 0 is valid.
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t comma = list.find(',');
    // Without a comma the length is npos, and substr then takes all that is left.
    pieces.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    list.remove_prefix(comma + 1);
  }
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// The host value: monitoredHost, or for exactly "localhost" the machine's host name.
std::string hostValue(const Settings& settings, const HostnameLookup& lookupHostname) {
  // A list that merely contains "localhost" is not looked up.
  if (settings.monitoredHost != "localhost") return settings.monitoredHost;
  Result<std::string> name = lookupHostname();
  if (!name) {
    log::errorf("could not get hostname: {}", name.error().text);
    // A failed lookup does not stop the set from being built; the targets then use the literal
    // name.
    return "localhost";
  }
  return std::move(*name);
}

// Adds targets to the set; an equal target already present stays one entry, enabled.
class Builder {
 public:
  // Keeps references to the settings and the set, so both must outlive the builder. With org
  // "acme" the topics are acme_metrics and acme_blobs; a custom topic replaces the whole name and
  // gets no org prefix.
  Builder(const Settings& s, TargetSet& set)
      : s_(s),
        set_(set),
        metricsTopic_(s.customMetricsTopic.empty() ? s.org + "_metrics" : s.customMetricsTopic),
        blobsTopic_(s.customSamplesTopic.empty() ? s.org + "_blobs" : s.customSamplesTopic) {}

  void metrics(std::string url, std::string label, bool enabled = true) {
    set_.insert_or_assign(Target(ScrapeMetrics("", std::move(url), metricsTopic_, std::move(label),
                                               "", s_.scrapeMode)),
                          enabled);
  }
  void samples(std::string url, std::string label) {
    set_.insert_or_assign(
        Target(ScrapeSamples("", std::move(url), blobsTopic_, std::move(label), s_.scrapeMode)),
        true);
  }

 private:
  const Settings& s_;
  TargetSet& set_;
  const std::string metricsTopic_, blobsTopic_;
};

}  // namespace

TargetSet buildScrapers(const Settings& s, const HostnameLookup& lookupHostname) {
  // Must stay a named local: the pieces in hosts point into it until the loop ends.
  const std::string host = hostValue(s, lookupHostname);
  TargetSet pushScrapers;
  Builder add(s, pushScrapers);

  const std::vector<std::string_view> hosts = splitList(host);
  const std::vector<std::string_view> maPorts = splitList(s.masterAggPort);
  const std::vector<std::string_view> caPorts = splitList(s.childAggPort);
  const std::vector<std::string_view> leafPorts = splitList(s.leafPort);
  const std::vector<std::string_view> extras = splitList(s.extraPorts);
  if (maPorts.size() > 1) log::errorf("found more that one MA port, only using {}", maPorts[0]);
  // An empty port setting gives an empty piece here, which turns off the master aggregator's
  // targets in both modes below.
  const std::string_view maPort = maPorts[0];

  for (std::string_view h : hosts) {
    if (h.empty()) continue;
    // The tail of a JSON object: it opens with a comma and ends with the closing brace, so each
    // caller puts the opening brace and the first label before it. Host db1 and cluster c1 give
    // {"push_job":"tessel","host":"db1","cluster":"c1"}.
    const std::string sharedLabels =
        cat({R"(,"host":")", h, R"(","cluster":")", s.clusterId, R"("})"});
    const auto url = [&](std::string_view port, std::string_view path) {
      return cat({"http://", h, ":", port, path});
    };
    if (s.scrapeMode == "cluster") {
      // In cluster mode the address goes under "scrape" instead of "host".
      const std::string clusterTail =
          cat({R"(,"scrape":")", h, R"(","cluster":")", s.clusterId, R"("})"});
      if (!maPort.empty()) {
        add.metrics(url(maPort, s.scrapeClusterPath), R"({"push_job":"tessel")" + clusterTail);
        add.samples(url(maPort, s.scrapeSamplesPath), R"({"push_job":"samples")" + clusterTail);
      }
    } else if (s.scrapeMode == "node") {
      if (!maPort.empty()) {
        add.metrics(url(maPort, s.scrapePath), R"({"push_job":"tessel")" + sharedLabels);
        add.samples(url(maPort, s.scrapeSamplesPath), R"({"push_job":"samples")" + sharedLabels);
      }
      for (std::string_view p : caPorts)
        if (!p.empty()) add.metrics(url(p, s.scrapePath), R"({"push_job":"tessel")" + sharedLabels);
      for (std::string_view p : leafPorts)
        if (!p.empty()) add.metrics(url(p, s.scrapePath), R"({"push_job":"tessel")" + sharedLabels);
      // The path is fixed here and for fluentd and the extra exporters; scrapePath applies only to
      // the Tessel exporters.
      add.metrics(url(s.nodePort, "/metrics"), R"({"push_job":"node")" + sharedLabels);
      if (s.fluentd)
        add.metrics(url(s.fluentdPort, "/metrics"), R"({"push_job":"fluentd")" + sharedLabels,
                    s.fluentd);
    }
    // Outside the mode branches, so extra exporters are added in cluster mode too, with the "host"
    // label. The port is written as a JSON number, without quotes.
    for (std::string_view p : extras)
      if (!p.empty())
        add.metrics(url(p, "/metrics"), cat({R"({"push_job":"extras","port":)", p, sharedLabels}));
  }

  log::info("Configured the following scrapers");
  // Lists the finished set, so targets that were added twice show up once.
  for (const auto& entry : pushScrapers) log::infof(" - {}", targetUrl(entry.first));
  return pushScrapers;
}

// The result points into the target and is valid only as long as it. The lambda's explicit return
// type matters: without it the lambda would return a copy, and the reference would dangle.
const std::string& targetUrl(const Target& target) {
  return std::visit([](const auto& t) -> const std::string& { return t.Url; }, target);
}

std::string targetText(const Target& target) {
  return std::visit([](const auto& t) { return t.str(); }, target);
}

Status scrapeTarget(const Target& target, Producer* producer, scraper::ScrapeSession& session) {
  return std::visit([&](const auto& t) { return t.Scrape(producer, session); }, target);
}

}  // namespace florim
