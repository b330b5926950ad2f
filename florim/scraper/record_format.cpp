// Line-to-record conversion for metrics and samples pages; see record_format.h.
#include "scraper/record_format.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

// The vector paths take SSE2; every other processor, and a build that defines
// FLORIM_SCALAR_RECORDS (the native suite's test of the scalar twins), takes the scalar
// twins beside them.
#if defined(__SSE2__) && !defined(FLORIM_SCALAR_RECORDS)
#define FLORIM_RECORDS_SSE2 1
#include <emmintrin.h>
#endif

namespace florim::scraper {
namespace {

constexpr std::array<bool, 256> kWordByte = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  t['_'] = true;
  return t;
}();

bool isWordByte(char c) {
  return kWordByte[static_cast<unsigned char>(c)];
}

// Copies [from, to) and returns the end of the copy, inline: record pieces are a few
// bytes to a few dozen, where a call into the library's memcpy costs more than the copy.
// Reads and writes only those bytes.
char* put(char* dst, const char* from, const char* to) {
  const auto n = static_cast<std::size_t>(to - from);
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(dst + i, from + i, 16);
    std::memcpy(dst + n - 16, to - 16, 16);
  } else if (n >= 8) {
    std::memcpy(dst, from, 8);
    std::memcpy(dst + n - 8, to - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, from, 4);
    std::memcpy(dst + n - 4, to - 4, 4);
  } else if (n != 0) {
    dst[0] = from[0];
    dst[n / 2] = from[n / 2];
    dst[n - 1] = from[n - 1];
  }
  return dst + n;
}

char* put(char* dst, std::string_view s) {
  return put(dst, s.data(), s.data() + s.size());
}

// As put, for a piece of a line that can be read up to `limit`: a piece of up to
// sixteen bytes is copied as one block of sixteen when the source has them, which
// writes up to fifteen bytes of slack past the copy's end. Every record buffer has room
// for that slack; later pieces overwrite it or the record's length leaves it out.
char* putWithSlack(char* dst, const char* from, const char* to, const char* limit) {
  if (to - from <= 16 && limit - from >= 16) {
    std::memcpy(dst, from, 16);
    return dst + (to - from);
  }
  return put(dst, from, to);
}

// The room a record needs beyond its bytes for putWithSlack.
constexpr std::size_t kSlack = 16;

#if defined(FLORIM_RECORDS_SSE2)
// The first byte from `p` on that `hits` marks in the mask it gives of sixteen bytes, or
// `end`, when [p, end) has sixteen bytes or more; the last sixteen are read as a whole,
// less those already seen, so that nothing past `end` is read.
template <class Hits>
const char* firstHit(const char* p, const char* end, Hits hits) {
  for (; end - p > 16; p += 16)
    if (const unsigned m = hits(p); m != 0) return p + __builtin_ctz(m);
  const char* const last = end - 16;
  const unsigned m = hits(last) & (~0u << (p - last));
  return m != 0 ? last + __builtin_ctz(m) : end;
}

unsigned equalBytes(const char* at, __m128i want) {
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), want)));
}
#endif

// The first "\\" or "=" from `p` on, or `end`. Label text has one every dozen bytes or
// so: sixteen bytes at a time are compared at once, and the first match's place comes
// straight from the compare's mask.
const char* nextBackslashOrEquals(const char* p, const char* end) {
#if defined(FLORIM_RECORDS_SSE2)
  if (end - p >= 16) {
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i equals = _mm_set1_epi8('=');
    return firstHit(p, end, [&](const char* at) {
      return equalBytes(at, backslash) | equalBytes(at, equals);
    });
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  // Whether some byte of `x` is zero: the classic bit trick, which may misplace the
  // byte but never misses one.
  const auto hasZeroByte = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (hasZeroByte(word ^ (kOnes * '\\')) || hasZeroByte(word ^ (kOnes * '='))) break;
  }
#endif
  while (p != end && *p != '\\' && *p != '=') ++p;
  return p;
}

// The first `c` in [p, end), or `end`; as nextBackslashOrEquals, for one byte.
const char* nextByte(const char* p, const char* end, char c) {
#if defined(FLORIM_RECORDS_SSE2)
  if (end - p >= 16) {
    const __m128i want = _mm_set1_epi8(c);
    return firstHit(p, end, [&](const char* at) { return equalBytes(at, want); });
  }
#endif
  while (p != end && *p != c) ++p;
  return p;
}

// The start of the run of word bytes that ends at `p`, not before `from`; [from, end)
// is readable. Keys are short: sixteen bytes around the key are classified at once, and
// the last byte before `p` that is not a word byte bounds the run.
const char* keyStart(const char* from, const char* p, [[maybe_unused]] const char* end) {
#if defined(FLORIM_RECORDS_SSE2)
  const auto otherBytes = [](const char* at) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto within = [](char lo, char hi, __m128i b) {
      return _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8(static_cast<char>(lo - 1))),
                           _mm_cmplt_epi8(b, _mm_set1_epi8(static_cast<char>(hi + 1))));
    };
    const __m128i word = _mm_or_si128(
        _mm_or_si128(within('0', '9', bytes),
                     within('a', 'z', _mm_or_si128(bytes, _mm_set1_epi8(0x20)))),
        _mm_cmpeq_epi8(bytes, _mm_set1_epi8('_')));
    return static_cast<unsigned>(~_mm_movemask_epi8(word)) & 0xffffu;
  };
  if (p - from >= 16) {
    // The sixteen bytes before `p`.
    if (const unsigned other = otherBytes(p - 16); other != 0)
      return p - 16 + (32 - __builtin_clz(other));
    p -= 16;  // all word bytes: the run goes on further back
  } else if (end - from >= 16) {
    // The sixteen bytes from `from`, of which those before `p` count.
    const unsigned other = otherBytes(from) & ((1u << (p - from)) - 1);
    return other != 0 ? from + (32 - __builtin_clz(other)) : from;
  }
#endif
  while (p != from && isWordByte(p[-1])) --p;
  return p;
}

}  // namespace

std::size_t countLines(std::string_view body) {
  // Blocks of a fixed size, counted into a byte: a loop the compiler turns into
  // vector compares at -O2, some twenty times faster than std::count over a page.
  constexpr std::ptrdiff_t kBlock = 64;
  const char* p = body.data();
  const char* const end = p + body.size();
  std::size_t lines = 1;
  for (; end - p >= kBlock; p += kBlock) {
    unsigned char inBlock = 0;
    for (std::ptrdiff_t i = 0; i < kBlock; ++i) inBlock += p[i] == '\n';
    lines += inBlock;
  }
  return lines + static_cast<std::size_t>(std::count(p, end, '\n'));
}

void mergeLabels(std::string& out, std::string_view label, std::string_view dynTags) {
  out.assign(label.substr(0, label.empty() ? 0 : label.size() - 1));
  if (!dynTags.empty()) {
    out += ',';
    out += dynTags;
  }
}

// One pass does what "double every backslash, then replace every match of
// ([a-zA-Z0-9_]+)= by \"${1}\":" does in two. A backslash and "=" are not word bytes,
// so doubling first never changes where a key starts or ends; and a key is exactly the
// whole run of word bytes that ends at an "=", because a greedy run that stops short of
// an "=" cannot match from any of its positions.
namespace {

struct Written {
  char* end;           // one past the last byte written
  const char* copied;  // one past the last backslash or "=" of the labels, or their start
};

Written writeMembers(char* dst, std::string_view labels) {
  const char* copied = labels.data();
  const char* const end = copied + labels.size();
  for (const char* p = nextBackslashOrEquals(copied, end); p != end;
       p = nextBackslashOrEquals(p + 1, end)) {
    const char c = *p;
    if (c == '\\') {
      dst = putWithSlack(dst, copied, p + 1, end);
      *dst++ = '\\';
      copied = p + 1;
    } else if (c == '=') {
      // The key cannot reach back past `copied`: the byte before it is "\" or "=".
      const char* key = keyStart(copied, p, end);
      if (key == p) {
        dst = putWithSlack(dst, copied, p + 1, end);
      } else {
        dst = putWithSlack(dst, copied, key, end);
        *dst++ = '"';
        dst = putWithSlack(dst, key, p, end);
        *dst++ = '"';
        *dst++ = ':';
      }
      copied = p + 1;
    }
  }
  return {put(dst, copied, end), copied};
}

}  // namespace

char* writeLabelMembers(char* dst, std::string_view labels) {
  return writeMembers(dst, labels).end;
}

std::string labelMembers(std::string_view labels) {
  std::string out(2 * labels.size() + kSlack, '\0');
  out.resize(static_cast<std::size_t>(writeLabelMembers(out.data(), labels) - out.data()));
  return out;
}

namespace {

// Where a record is built: a buffer of its own, or in place at the end of a run, so
// that no copy of it is read back from memory just written (on memory not in the
// cache, each such read waits for the stores in flight).
struct IntoRun {
  RecordRun& run;
  std::size_t line;
  char* prepare(std::size_t bound) { return run.prepare(bound); }
  void setEnd(const char* end) { run.addWritten(end, line); }
};

template <class Out>
LineResult metricRecord(Out& out, std::string_view line, const MetricPage& page) {
  if (line.empty() || line[0] == '#') {
    out.prepare(0);
    return LineResult::skipped;
  }
  // Rewriting the labels at most doubles them; the rest is copied or has a byte
  // replaced, and at most four separators are added.
  char* dst = out.prepare(page.labelsOpen.size() + 2 * line.size() + page.scrapeTime.size() +
                          20 + kSlack);
  const char* const text = line.data();
  const char* const lineEnd = text + line.size();

  const char* const brace = nextByte(text, lineEnd, '{');
  if (brace == lineEnd) {
    // Unlabelled: the name ends at the first space after the first byte; without one
    // the name is empty and the whole line is the rest.
    const char* const space = nextByte(text + 1, lineEnd, ' ');
    const char* const nameEnd = space == lineEnd ? text : space;
    dst = putWithSlack(dst, text, nameEnd, lineEnd);
    *dst++ = '\t';
    dst = put(dst, page.labelsOpen);
    *dst++ = '}';
    char* rest = dst;
    dst = put(dst, nameEnd, lineEnd);
    std::replace(rest, dst, ' ', '\t');
  } else {
    dst = putWithSlack(dst, text, brace, lineEnd);
    *dst++ = '\t';
    dst = put(dst, page.labelsOpen);
    const std::string_view labels(brace + 1, static_cast<std::size_t>(lineEnd - brace - 1));
    if (labels.empty() || labels.front() != '}') *dst++ = ',';
    char* members = dst;
    const Written written = writeMembers(dst, labels);
    dst = written.end;
    // The byte after the last "}" separates the label object from the value. It is
    // looked for in the line, not in the bytes just written: reading those back at once
    // waits for the stores still in flight, which on fresh memory is a cache miss per
    // record. The rewrite copies the labels after their last backslash or "=" as they
    // are, so a "}" there ends as far from the end of what was written.
    char* close = nullptr;
    if (const auto* last = static_cast<const char*>(
            memrchr(written.copied, '}', static_cast<std::size_t>(lineEnd - written.copied))))
      close = dst - (lineEnd - last);
    else if (written.copied != labels.data())
      close = static_cast<char*>(memrchr(members, '}', static_cast<std::size_t>(dst - members)));
    if (close == nullptr || close + 1 == dst) {
      out.prepare(0);
      return LineResult::noValue;
    }
    close[1] = '\t';
  }
  *dst++ = '\t';
  dst = put(dst, page.scrapeTime);
  out.setEnd(dst);
  return LineResult::record;
}

template <class Out>
void sampleRecord(Out& out, std::string_view line, std::string_view scrapeTime,
                  std::string_view label) {
  char* dst = out.prepare(line.size() + scrapeTime.size() + label.size() + 16);
  dst = put(dst, line);
  *dst++ = '\t';
  dst = put(dst, scrapeTime);
  *dst++ = '\t';
  dst = put(dst, label);
  out.setEnd(dst);
}

}  // namespace

LineResult buildMetricRecord(RecordBuffer& out, std::string_view line, const MetricPage& page) {
  return metricRecord(out, line, page);
}

LineResult addMetricRecord(RecordRun& run, std::size_t lineNo, std::string_view line,
                           const MetricPage& page) {
  IntoRun into{run, lineNo};
  return metricRecord(into, line, page);
}

void buildSampleRecord(RecordBuffer& out, std::string_view line, std::string_view scrapeTime,
                       std::string_view label) {
  sampleRecord(out, line, scrapeTime, label);
}

void addSampleRecord(RecordRun& run, std::size_t lineNo, std::string_view line,
                     std::string_view scrapeTime, std::string_view label) {
  IntoRun into{run, lineNo};
  sampleRecord(into, line, scrapeTime, label);
}

}  // namespace florim::scraper
