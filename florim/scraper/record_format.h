// The record formats of florim: how one line of a metrics page or of a samples page
// becomes one Kafka record. Pure functions over byte strings, with no logging and no
// I/O, so that the fuzz targets can build this unit on its own.
//
//   RecordBuffer buf;
//   MetricPage page{R"({"push_job":"tessel","host":"db1")", "1700000000"};
//   if (buildMetricRecord(buf, R"(up{instance="a"} 1)", page) == LineResult::record)
//     sink(buf.view());  // up \t {"push_job":"tessel","host":"db1","instance":"a"} \t 1 \t
//     1700000000
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "produced.h"

namespace florim::scraper {

// One growable byte buffer for building records. It only grows, so a buffer that has
// held the longest record of a page builds every later record of that page, and of
// the next page, without touching the heap.
class RecordBuffer {
 public:
  // Room for at least `bound` bytes; the returned pointer is valid until the next call.
  char* prepare(std::size_t bound) {
    if (buf_.size() < bound) buf_.resize(bound > 2 * buf_.size() ? bound : 2 * buf_.size());
    len_ = 0;
    return buf_.data();
  }
  void setEnd(const char* end) { len_ = static_cast<std::size_t>(end - buf_.data()); }
  std::string_view view() const { return {buf_.data(), len_}; }
  std::size_t capacity() const { return buf_.size(); }
  // Gives the memory back to the heap.
  void release() {
    std::string().swap(buf_);
    len_ = 0;
  }

 private:
  std::string buf_;
  std::size_t len_ = 0;
};

// The number of lines in `body`: pieces between line feeds, the empty piece after a
// final line feed included, and one for an empty body.
std::size_t countLines(std::string_view body);

// Calls f(line) for each line of `body` in order, each without its line feed (a
// carriage return stays), while f returns true. The lines are views into `body`.
template <class F>
void forEachLine(std::string_view body, F&& f) {
  const char* p = body.data();
  const char* const end = p + body.size();
  for (;;) {
    const void* nl = p == end ? nullptr : std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (nl == nullptr) {
      f(std::string_view(p, static_cast<std::size_t>(end - p)));
      return;
    }
    const char* lf = static_cast<const char*>(nl);
    if (!f(std::string_view(p, static_cast<std::size_t>(lf - p)))) return;
    p = lf + 1;
  }
}

// The merged label object of a page without its closing "}": the target's label
// object without its last byte, then "," and the dynamic tags when there are any.
// `out` is overwritten; its capacity is reused.
void mergeLabels(std::string& out, std::string_view label, std::string_view dynTags);

// What stays the same for every record of one metrics page.
struct MetricPage {
  std::string_view labelsOpen;  // from mergeLabels
  std::string_view scrapeTime;  // decimal seconds since the epoch
};

enum class LineResult {
  record,   // the buffer holds the record
  skipped,  // empty line or comment: nothing to send
  noValue,  // labelled line with nothing after its labels: nothing to send
};

// Builds the record of one metrics line. The fields are TAB-separated: the metric
// name, the label object (the page's labels and the line's own), the rest of the line,
// and the scrape time.
//
// Two kinds of line have no record, as a rule of this system:
//  - a labelled line whose last "}" is its final byte, or that has no "}" after its
//    "{": the record needs a TAB after the label object and such a line has no value
//    to put behind it, so it is reported as noValue and the caller counts it;
//  - `x{} 1`, with an empty label set, gives the page's label object unchanged, with
//    no dangling "," before its "}", so that the label field stays valid JSON.
LineResult buildMetricRecord(RecordBuffer& out, std::string_view line, const MetricPage& page);

// The same, built in place at the end of `run` and added to it with `lineNo` when it
// is a record: the scrapers' way, with no copy.
LineResult addMetricRecord(RecordRun& run, std::size_t lineNo, std::string_view line,
                           const MetricPage& page);

// The label part of a labelled line (everything after its "{") as JSON members: each
// backslash doubled, then each `key=` (a run of ASCII letters, digits and "_" before
// an "=") rewritten to `"key":`, leftmost first and without overlap, everywhere in the
// text, values included. Writes at `dst`, which must have room for twice the input and
// sixteen bytes more (scratch for block copies), and returns the end of what it wrote.
char* writeLabelMembers(char* dst, std::string_view labels);

// The same into a new string, for tests and the fuzz target.
std::string labelMembers(std::string_view labels);

// Builds the record of one samples line: the line unchanged, TAB, the scrape time,
// TAB, the target's label object.
void buildSampleRecord(RecordBuffer& out, std::string_view line, std::string_view scrapeTime,
                       std::string_view label);

// The same, built in place at the end of `run` and added to it with `lineNo`.
void addSampleRecord(RecordRun& run, std::size_t lineNo, std::string_view line,
                     std::string_view scrapeTime, std::string_view label);

}  // namespace florim::scraper
