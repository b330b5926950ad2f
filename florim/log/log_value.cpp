// Bare-or-quoted values of the text log form.
#include "log/log_value.h"

#include <re2/re2.h>

#include <cstdint>
#include <optional>

namespace florim::log {
namespace {

// Writes a value for a log line, bare when it is a plain word and quoted otherwise. appendValue
// scans the bytes with isBareChar and hands the whole value to appendQuoted at the first one
// outside the set. appendQuoted walks the value once: ASCII is handled byte by byte, anything
// higher goes through decodeUtf8 and then isPrintable, which decide between copying and escaping.
// Output is appended to the caller's string, so text already there stays.
constexpr char kHex[] = "0123456789abcdef";

bool isBareChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '/':
    case '@':
    case '^':
    case '+':
      return true;
  }
  return false;
}

// Length of the well-formed UTF-8 sequence at the start of `s` and its code
// point, or nullopt when the first byte does not start one (overlong forms,
// surrogates and code points past U+10FFFF are not well-formed).
std::optional<std::pair<std::size_t, char32_t>> decodeUtf8(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds test comes first, so a sequence cut off at the end is rejected rather than read
  // past. `s` itself must not be empty, since the lead byte is read unchecked.
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char lead = b(0);
  // C3 A9 gives 0x03 << 6 | 0x29 = 0xE9. C0 and C1 are left out because they could only start
  // overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF && cont(1)) {
    return std::pair{std::size_t{2}, char32_t((lead & 0x1F) << 6 | (b(1) & 0x3F))};
  }
  if (lead >= 0xE0 && lead <= 0xEF && cont(1) && cont(2)) {
    char32_t cp = (lead & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{std::size_t{3}, cp};
  }
  if (lead >= 0xF0 && lead <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t cp = (lead & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // Lead F4 can still reach too far: F4 90 80 80 decodes to 0x110000.
    if (cp < 0x10000 || cp > 0x10FFFF) return std::nullopt;
    return std::pair{std::size_t{4}, cp};
  }
  return std::nullopt;
}

// Printable: letters, marks, numbers, punctuation and symbols. Spaces other than
// U+0020, line and paragraph separators, format and private-use characters are not.
bool isPrintable(std::string_view utf8Char) {
  // Compiled once, on first use. RE2 reads UTF-8 by default, so the single class matches exactly
  // one character.
  static const RE2 printable(R"([\p{L}\p{M}\p{N}\p{P}\p{S}])");
  return RE2::FullMatch(utf8Char, printable);
}

void appendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  // Highest digit first, zero-padded: 0x1B with 2 digits takes shifts 4 and 0 and gives 1b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

void appendQuoted(std::string& out, std::string_view value) {
  out += '"';
  std::size_t i = 0;
  while (i < value.size()) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHexEscape(out, 'x', c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto decoded = decodeUtf8(value.substr(i));
    if (!decoded) {
      appendHexEscape(out, 'x', c, 2);
      // Only one byte is passed over, so decoding starts afresh at the next: E2 82 before an A
      // gives \xe2\x82A.
      ++i;
      continue;
    }
    auto [len, cp] = *decoded;
    std::string_view seq = value.substr(i, len);
    if (isPrintable(seq)) {
      out += seq;
    } else if (cp <= 0xFFFF) {
      appendHexEscape(out, 'u', cp, 4);
    } else {
      appendHexEscape(out, 'U', cp, 8);
    }
    i += len;
  }
  out += '"';
}

void appendValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (!isBareChar(static_cast<unsigned char>(c))) {
      appendQuoted(out, value);
      return;
    }
  }
  out += value;
}

std::string quoted(std::string_view value) {
  std::string out;
  appendQuoted(out, value);
  return out;
}

}  // namespace florim::log
