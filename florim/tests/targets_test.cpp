// The scrape target set built from the settings: URLs, labels, topics, modes, list
// splitting, collapsing of equal targets, and the lines the builder logs.
#include "targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "build_info.h"
#include "log_capture.h"
#include "settings.h"

namespace florim {
namespace {

using test::captureLog;
using test::LogLine;

// The settings of a command line, with the parser's own defaults for the rest.
Settings settingsOf(std::vector<std::string> args) {
  args.insert(args.begin(), "--org=acme");
  CommandLineOutcome outcome = parseCommandLine("florim", args, buildInfo("1", "r"));
  const Startup* startup = std::get_if<Startup>(&outcome);
  EXPECT_NE(startup, nullptr);
  return startup ? startup->settings : Settings{};
}

// One target as "kind|Id|Url|KafkaTopic|Label|dynTags|Mode|enabled".
std::string describe(const Target& target, bool enabled) {
  const std::string on = enabled ? "on" : "off";
  if (const auto* m = std::get_if<scraper::ScrapeMetrics>(&target))
    return "M|" + m->Id + "|" + m->Url + "|" + m->KafkaTopic + "|" + m->Label + "|" + m->dynTags +
           "|" + m->Mode + "|" + on;
  const auto& s = std::get<scraper::ScrapeSamples>(target);
  return "S|" + s.Id + "|" + s.Url + "|" + s.KafkaTopic + "|" + s.Label + "||" + s.Mode + "|" + on;
}

std::vector<std::string> describeAll(const TargetSet& set) {
  std::vector<std::string> out;
  for (const auto& [target, enabled] : set) out.push_back(describe(target, enabled));
  std::sort(out.begin(), out.end());
  return out;
}

// Expected rows, written as the builder should make them.
std::string M(const std::string& url, const std::string& topic, const std::string& label,
              const std::string& mode) {
  return "M||" + url + "|" + topic + "|" + label + "||" + mode + "|on";
}
std::string S(const std::string& url, const std::string& topic, const std::string& label,
              const std::string& mode) {
  return "S||" + url + "|" + topic + "|" + label + "||" + mode + "|on";
}

std::string tessel(const std::string& h, const std::string& c = "<cluster>") {
  return R"({"push_job":"tessel","host":")" + h + R"(","cluster":")" + c + R"("})";
}
std::string samples(const std::string& h, const std::string& c = "<cluster>") {
  return R"({"push_job":"samples","host":")" + h + R"(","cluster":")" + c + R"("})";
}
std::string node(const std::string& h, const std::string& c = "<cluster>") {
  return R"({"push_job":"node","host":")" + h + R"(","cluster":")" + c + R"("})";
}

const HostnameLookup kNamedH = [] { return Result<std::string>(std::string("H")); };

TEST(BuildScrapers, TargetTable) {
  struct Case {
    int line;
    std::vector<std::string> args;
    std::vector<std::string> want;
    std::vector<std::string> errors;  // messages of the error lines, in order
  };
  const std::string C = "cluster", N = "node";
  const Case cases[] = {
      // All defaults on a machine named H: the host goes under "scrape".
      {__LINE__,
       {},
       {M("http://H:9104/cluster-metrics", "acme_metrics",
          R"({"push_job":"tessel","scrape":"H","cluster":"<cluster>"})", C),
        S("http://H:9104/samples", "acme_blobs",
          R"({"push_job":"samples","scrape":"H","cluster":"<cluster>"})", C)},
       {}},
      // Node mode on two hosts: six targets each, samples addressed at each host.
      {__LINE__,
       {"--scrape.mode=node", "--monitor.hosts=H1,H2", "--tessel.agg.ports=9105",
        "--tessel.leaf.ports=9106,9107"},
       {M("http://H1:9104/metrics", "acme_metrics", tessel("H1"), N),
        S("http://H1:9104/samples", "acme_blobs", samples("H1"), N),
        M("http://H1:9105/metrics", "acme_metrics", tessel("H1"), N),
        M("http://H1:9106/metrics", "acme_metrics", tessel("H1"), N),
        M("http://H1:9107/metrics", "acme_metrics", tessel("H1"), N),
        M("http://H1:9100/metrics", "acme_metrics", node("H1"), N),
        M("http://H2:9104/metrics", "acme_metrics", tessel("H2"), N),
        S("http://H2:9104/samples", "acme_blobs", samples("H2"), N),
        M("http://H2:9105/metrics", "acme_metrics", tessel("H2"), N),
        M("http://H2:9106/metrics", "acme_metrics", tessel("H2"), N),
        M("http://H2:9107/metrics", "acme_metrics", tessel("H2"), N),
        M("http://H2:9100/metrics", "acme_metrics", node("H2"), N)},
       {}},
      // Several MA ports: only the first is used, and a trailing comma counts as one.
      {__LINE__,
       {"--monitor.hosts=H", "--tessel.ma.ports=9104,9105", "--cluster.name=prod"},
       {M("http://H:9104/cluster-metrics", "acme_metrics",
          R"({"push_job":"tessel","scrape":"H","cluster":"prod"})", C),
        S("http://H:9104/samples", "acme_blobs",
          R"({"push_job":"samples","scrape":"H","cluster":"prod"})", C)},
       {"found more that one MA port, only using 9104"}},
      {__LINE__,
       {"--monitor.hosts=H", "--tessel.ma.ports=9104,", "--scrape.mode=node",
        "--node.exporter.port=1"},
       {M("http://H:9104/metrics", "acme_metrics", tessel("H"), N),
        S("http://H:9104/samples", "acme_blobs", samples("H"), N),
        M("http://H:1/metrics", "acme_metrics", node("H"), N)},
       {"found more that one MA port, only using 9104"}},
      // An empty MA port, or a list starting with a comma: no MA or samples targets,
      // while node mode still builds the others.
      {__LINE__, {"--monitor.hosts=H", "--tessel.ma.ports="}, {}, {}},
      {__LINE__,
       {"--monitor.hosts=H", "--tessel.ma.ports=,9104", "--scrape.mode=node",
        "--tessel.leaf.ports=9106"},
       {M("http://H:9106/metrics", "acme_metrics", tessel("H"), N),
        M("http://H:9100/metrics", "acme_metrics", node("H"), N)},
       {"found more that one MA port, only using "}},
      // Any other mode, letter case included: only the extra exporters, which use the
      // shared labels with an unquoted port in every mode.
      {__LINE__,
       {"--monitor.hosts=H", "--scrape.mode=Node", "--extra.exporter.ports=9200,,9201"},
       {M("http://H:9200/metrics", "acme_metrics",
          R"({"push_job":"extras","port":9200,"host":"H","cluster":"<cluster>"})", "Node"),
        M("http://H:9201/metrics", "acme_metrics",
          R"({"push_job":"extras","port":9201,"host":"H","cluster":"<cluster>"})", "Node")},
       {}},
      {__LINE__,
       {"--monitor.hosts=H", "--extra.exporter.ports=9200"},
       {M("http://H:9104/cluster-metrics", "acme_metrics",
          R"({"push_job":"tessel","scrape":"H","cluster":"<cluster>"})", C),
        S("http://H:9104/samples", "acme_blobs",
          R"({"push_job":"samples","scrape":"H","cluster":"<cluster>"})", C),
        M("http://H:9200/metrics", "acme_metrics",
          R"({"push_job":"extras","port":9200,"host":"H","cluster":"<cluster>"})", C)},
       {}},
      // Equal targets collapse: a host given twice, a port both an aggregator and a leaf.
      {__LINE__,
       {"--monitor.hosts=H,H", "--scrape.mode=node",
        "--tessel.ma.ports=", "--tessel.agg.ports=9105", "--tessel.leaf.ports=9105,9105"},
       {M("http://H:9105/metrics", "acme_metrics", tessel("H"), N),
        M("http://H:9100/metrics", "acme_metrics", node("H"), N)},
       {}},
      // Empty host pieces are skipped; a leading space stays in URL and label.
      {__LINE__,
       {"--monitor.hosts=db1,, db2"},
       {M("http://db1:9104/cluster-metrics", "acme_metrics",
          R"({"push_job":"tessel","scrape":"db1","cluster":"<cluster>"})", C),
        S("http://db1:9104/samples", "acme_blobs",
          R"({"push_job":"samples","scrape":"db1","cluster":"<cluster>"})", C),
        M("http:// db2:9104/cluster-metrics", "acme_metrics",
          R"({"push_job":"tessel","scrape":" db2","cluster":"<cluster>"})", C),
        S("http:// db2:9104/samples", "acme_blobs",
          R"({"push_job":"samples","scrape":" db2","cluster":"<cluster>"})", C)},
       {}},
      // An empty node exporter port still gives its target; the fixed path /metrics is
      // used for it and for the log shipper, the metrics path only for Tessel exporters.
      {__LINE__,
       {"--monitor.hosts=H", "--scrape.mode=node", "--node.exporter.port=", "--scrape.fluentd",
        "--scrape.metrics-path=/m", "--scrape.samples-path=/s"},
       {M("http://H:9104/m", "acme_metrics", tessel("H"), N),
        S("http://H:9104/s", "acme_blobs", samples("H"), N),
        M("http://H:/metrics", "acme_metrics", node("H"), N),
        M("http://H:24231/metrics", "acme_metrics",
          R"({"push_job":"fluentd","host":"H","cluster":"<cluster>"})", N)},
       {}},
      // Both topic overrides win over org; the cluster path applies in cluster mode.
      {__LINE__,
       {"--monitor.hosts=H", "--scrape.metrics-topic=m", "--scrape.samples-topic=s",
        "--scrape.cluster-metrics-path=/cm"},
       {M("http://H:9104/cm", "m", R"({"push_job":"tessel","scrape":"H","cluster":"<cluster>"})",
          C),
        S("http://H:9104/samples", "s",
          R"({"push_job":"samples","scrape":"H","cluster":"<cluster>"})", C)},
       {}},
      // Values go into labels unescaped.
      {__LINE__,
       {"--monitor.hosts=H", "--cluster.name=a\"b"},
       {M("http://H:9104/cluster-metrics", "acme_metrics",
          R"({"push_job":"tessel","scrape":"H","cluster":"a"b"})", C),
        S("http://H:9104/samples", "acme_blobs",
          R"({"push_job":"samples","scrape":"H","cluster":"a"b"})", C)},
       {}},
      // No non-empty host: nothing to scrape.
      {__LINE__, {"--monitor.hosts=,", "--extra.exporter.ports=9200"}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TargetSet set;
    const std::vector<LogLine> lines =
        captureLog([&] { set = buildScrapers(settingsOf(c.args), kNamedH); });
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(describeAll(set), want);
    std::vector<std::string> errors;
    for (const LogLine& l : lines)
      if (l.level == "error") errors.push_back(l.msg);
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(BuildScrapers, HostnameLookupAndSummary) {
  // "localhost" is looked up again; a failed lookup is logged and "localhost" used.
  int lookups = 0;
  const HostnameLookup failing = [&] {
    ++lookups;
    return Result<std::string>(Error{"gethostname: no name"});
  };
  TargetSet set;
  std::vector<LogLine> lines =
      captureLog([&] { set = buildScrapers(settingsOf({"--monitor.hosts=localhost"}), failing); });
  EXPECT_EQ(lookups, 1);
  std::vector<std::string> urls;
  for (const auto& entry : set) urls.push_back(targetUrl(entry.first));
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"http://localhost:9104/cluster-metrics",
                                            "http://localhost:9104/samples"}));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(lines[0].msg, "could not get hostname: gethostname: no name");
  EXPECT_EQ(lines[1].level, "info");
  EXPECT_EQ(lines[1].msg, "Configured the following scrapers");
  // One line per target, in the set's own order.
  std::vector<std::string> listed;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].level, "info");
    EXPECT_EQ(lines[i].msg.substr(0, 3), " - ");
    listed.push_back(lines[i].msg.substr(3));
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, urls);

  // Any other host value is taken as it stands; an empty set logs the heading alone.
  lines = captureLog([&] { set = buildScrapers(settingsOf({"--monitor.hosts="}), failing); });
  EXPECT_EQ(lookups, 1);
  EXPECT_TRUE(set.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].msg, "Configured the following scrapers");
}

TEST(Targets, TextForms) {
  // The empty Id and dynTags keep their separating spaces.
  const Target m =
      scraper::ScrapeMetrics("", "http://h:1/metrics", "t", R"({"a":"b"})", "", "node");
  const Target s = scraper::ScrapeSamples("", "http://h:1/samples", "b", R"({"c":"d"})", "cluster");
  EXPECT_EQ(targetText(m), R"({ http://h:1/metrics t {"a":"b"}  node})");
  EXPECT_EQ(targetText(s), R"({ http://h:1/samples b {"c":"d"} cluster})");
  EXPECT_EQ(targetUrl(s), "http://h:1/samples");
  // A metrics and a samples target with equal fields are two targets.
  TargetSet set;
  set.insert_or_assign(scraper::ScrapeMetrics("", "u", "t", "{}", "", "m"), true);
  set.insert_or_assign(scraper::ScrapeSamples("", "u", "t", "{}", "m"), true);
  set.insert_or_assign(scraper::ScrapeSamples("", "u", "t", "{}", "m"), true);
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace florim
