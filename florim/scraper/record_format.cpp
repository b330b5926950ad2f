// Line-to-record conversion for metrics and samples pages; see record_format.h.
#include "scraper/record_format.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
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

char* put(char* dst, const char* from, const char* to) {
  const auto n = static_cast<std::size_t>(to - from);
  if (n != 0) std::memcpy(dst, from, n);
  return dst + n;
}

char* put(char* dst, std::string_view s) {
  return put(dst, s.data(), s.data() + s.size());
}

// The first "\\" or "=" from `p` on, or `end`. Label text has one every dozen bytes or
// so: sixteen bytes at a time are compared at once, and the first match's place comes
// straight from the compare's mask.
const char* nextBackslashOrEquals(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i equals = _mm_set1_epi8('=');
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, backslash), _mm_cmpeq_epi8(bytes, equals)));
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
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
char* writeLabelMembers(char* dst, std::string_view labels) {
  const char* copied = labels.data();
  const char* const end = copied + labels.size();
  for (const char* p = nextBackslashOrEquals(copied, end); p != end;
       p = nextBackslashOrEquals(p + 1, end)) {
    const char c = *p;
    if (c == '\\') {
      dst = put(dst, copied, p + 1);
      *dst++ = '\\';
      copied = p + 1;
    } else if (c == '=') {
      // The key cannot reach back past `copied`: the byte before it is "\" or "=".
      const char* key = p;
      while (key != copied && isWordByte(key[-1])) --key;
      if (key == p) {
        dst = put(dst, copied, p + 1);
      } else {
        dst = put(dst, copied, key);
        *dst++ = '"';
        dst = put(dst, key, p);
        *dst++ = '"';
        *dst++ = ':';
      }
      copied = p + 1;
    }
  }
  return put(dst, copied, end);
}

std::string labelMembers(std::string_view labels) {
  std::string out(2 * labels.size(), '\0');
  out.resize(static_cast<std::size_t>(writeLabelMembers(out.data(), labels) - out.data()));
  return out;
}

LineResult buildMetricRecord(RecordBuffer& out, std::string_view line, const MetricPage& page) {
  if (line.empty() || line[0] == '#') {
    out.prepare(0);
    return LineResult::skipped;
  }
  // Rewriting the labels at most doubles them; the rest is copied or has a byte
  // replaced, and at most four separators are added.
  char* const begin =
      out.prepare(page.labelsOpen.size() + 2 * line.size() + page.scrapeTime.size() + 20);
  char* dst = begin;
  const char* const text = line.data();

  const auto* brace = static_cast<const char*>(std::memchr(text, '{', line.size()));
  if (brace == nullptr) {
    // Unlabelled: the name ends at the first space after the first byte; without one
    // the name is empty and the whole line is the rest.
    const auto* space = line.size() < 2
                            ? nullptr
                            : static_cast<const char*>(std::memchr(text + 1, ' ', line.size() - 1));
    const char* nameEnd = space == nullptr ? text : space;
    dst = put(dst, text, nameEnd);
    *dst++ = '\t';
    dst = put(dst, page.labelsOpen);
    *dst++ = '}';
    char* rest = dst;
    dst = put(dst, nameEnd, text + line.size());
    std::replace(rest, dst, ' ', '\t');
  } else {
    dst = put(dst, text, brace);
    *dst++ = '\t';
    dst = put(dst, page.labelsOpen);
    const std::string_view labels(brace + 1,
                                  static_cast<std::size_t>(text + line.size() - brace - 1));
    if (labels.empty() || labels.front() != '}') *dst++ = ',';
    char* members = dst;
    dst = writeLabelMembers(dst, labels);
    // The byte after the last "}" separates the label object from the value.
    auto* close = static_cast<char*>(
        members == dst ? nullptr : memrchr(members, '}', static_cast<std::size_t>(dst - members)));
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

void buildSampleRecord(RecordBuffer& out, std::string_view line, std::string_view scrapeTime,
                       std::string_view label) {
  char* dst = out.prepare(line.size() + scrapeTime.size() + label.size() + 16);
  dst = put(dst, line);
  *dst++ = '\t';
  dst = put(dst, scrapeTime);
  *dst++ = '\t';
  dst = put(dst, label);
  out.setEnd(dst);
}

}  // namespace florim::scraper
