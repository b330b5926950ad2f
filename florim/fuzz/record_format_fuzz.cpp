// Fuzz target: the record of any metrics line must equal what a slow reference built
// on RE2 and the documented steps gives, and the label rewrite must equal RE2's.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "scraper/record_format.h"

namespace {

using florim::scraper::LineResult;

// Backslashes are doubled before names are quoted, so a="x\y"} becomes "a":"x\\y"}.
std::string oracleMembers(std::string_view in) {
  std::string s;
  for (const char c : in) {
    s += c;
    if (c == '\\') s += '\\';
  }
  static const RE2 re("([a-zA-Z0-9_]+)=");
  RE2::GlobalReplace(&s, re, R"("\1":)");
  return s;
}

// The documented steps, one by one, with no care for speed.
LineResult reference(std::string_view line, std::string_view open, std::string_view time,
                     std::string& out) {
  out.clear();
  if (line.empty() || line[0] == '#') return LineResult::skipped;
  std::size_t end = 0;
  bool labelled = false;
  // The first brace wins even over an earlier space. Without a brace, the name ends at the first
  // space past index 0; with neither, end stays 0 and the name is empty.
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '{') {
      labelled = true;
      end = i;
      break;
    }
    if (line[i] == ' ' && end == 0) end = i;
  }
  out.append(line.substr(0, end)).append("\t").append(open);
  if (labelled) {
    std::string rest = oracleMembers(line.substr(end + 1));
    const std::size_t close = rest.rfind('}');
    // The byte after the last closing brace is overwritten with a tab below, so it must exist. The
    // name is already in out, hence the clear.
    if (close == std::string::npos || close + 1 == rest.size()) {
      out.clear();
      return LineResult::noValue;
    }
    rest[close + 1] = '\t';
    // With empty labels no comma may follow the opening members: up{} 1 gives them, then }, a tab
    // and 1.
    if (rest[0] != '}') out += ',';
    out += rest;
  } else {
    out += '}';
    for (const char c : line.substr(end)) out += c == ' ' ? '\t' : c;
  }
  out.append("\t").append(time);
  return LineResult::record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (florim::scraper::labelMembers(in) != oracleMembers(in)) std::abort();

  const std::string_view open = R"({"push_job":"tessel","host":"db1","cluster":"prod")";
  const florim::scraper::MetricPage page{open, "1700000000"};
  florim::scraper::RecordBuffer buf;
  florim::RecordRun run;  // the same records built in place, one after the other
  std::string want;
  std::size_t records = 0;
  florim::scraper::forEachLine(in, [&](std::string_view line) {
    const LineResult got = florim::scraper::buildMetricRecord(buf, line, page);
    if (got != reference(line, open, page.scrapeTime, want) || buf.view() != want) std::abort();
    if (florim::scraper::addMetricRecord(run, records, line, page) != got) std::abort();
    if (got == LineResult::record && run.record(records++) != want) std::abort();
    if (run.size() != records) std::abort();
    return true;
  });
  return 0;
}
