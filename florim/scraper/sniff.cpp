// The WHATWG MIME Sniffing Standard's rules for a resource of unknown type, for the
// samples scraper's plain-text check; see sniff.h.
#include "scraper/sniff.h"

#include <array>
#include <cstdint>

namespace florim::scraper {
namespace {

using namespace std::literals;

// A signature row: `mask` (all 0xFF when empty) is applied to the input bytes before
// they are compared with `pattern`.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
  bool skipWhitespace = false;  // leading whitespace bytes are passed over first
  bool tagTerminated = false;   // the pattern must be followed by a space or ">"
};

constexpr std::string_view kTagMask1 = "\xFF\xDF"sv;  // "<" and one letter

// The markup rows, tried only after leading whitespace. Letters match in any case
// (mask 0xDF); "!", "-", "1", "?" and the inner space must match exactly.
constexpr std::array kMarkup = {
    Signature{"<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv,
              "text/html", true, true},
    Signature{"<HTML"sv, "\xFF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    Signature{"<HEAD"sv, "\xFF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    Signature{"<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    Signature{"<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    Signature{"<H1"sv, "\xFF\xDF\xFF"sv, "text/html", true, true},
    Signature{"<DIV"sv, "\xFF\xDF\xDF\xDF"sv, "text/html", true, true},
    Signature{"<FONT"sv, "\xFF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    Signature{"<TABLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    Signature{"<A"sv, kTagMask1, "text/html", true, true},
    Signature{"<STYLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    Signature{"<TITLE"sv, "\xFF\xDF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    Signature{"<B"sv, kTagMask1, "text/html", true, true},
    Signature{"<BODY"sv, "\xFF\xDF\xDF\xDF\xDF"sv, "text/html", true, true},
    Signature{"<BR"sv, "\xFF\xDF\xDF"sv, "text/html", true, true},
    Signature{"<P"sv, kTagMask1, "text/html", true, true},
    Signature{"<!--"sv, ""sv, "text/html", true, true},
    Signature{"<?xml"sv, ""sv, "text/xml", true, false},
};

// Document and text rows, matched at the first byte.
constexpr std::array kDocuments = {
    Signature{"%PDF-"sv, ""sv, "application/pdf"},
    Signature{"%!PS-Adobe-"sv, ""sv, "application/postscript"},
    // Byte-order marks: UTF-16BE, UTF-16LE, UTF-8.
    Signature{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},
    Signature{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},
    Signature{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain"},
};

constexpr std::array kImages = {
    Signature{"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"},
    Signature{"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"},
    Signature{"BM"sv, ""sv, "image/bmp"},
    Signature{"GIF87a"sv, ""sv, "image/gif"},
    Signature{"GIF89a"sv, ""sv, "image/gif"},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"},
    Signature{"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"},
};

constexpr std::array kAudioVideo = {
    Signature{".snd"sv, ""sv, "audio/basic"},
    Signature{"FORM\x00\x00\x00\x00"
              "AIFF"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Signature{"ID3"sv, ""sv, "audio/mpeg"},
    Signature{"OggS\x00"sv, ""sv, "application/ogg"},
    Signature{"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"},
    Signature{"RIFF\x00\x00\x00\x00"
              "AVI "sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "audio/wave"},
};

// The standard's Embedded OpenType row (34 ignored bytes, then "LP") is left out on
// purpose: it would call any text with "LP" at offsets 34 and 35 a font.
constexpr std::array kFonts = {
    Signature{"\x00\x01\x00\x00"sv, ""sv, "font/ttf"}, Signature{"OTTO"sv, ""sv, "font/otf"},
    Signature{"ttcf"sv, ""sv, "font/collection"},      Signature{"wOFF"sv, ""sv, "font/woff"},
    Signature{"wOF2"sv, ""sv, "font/woff2"},
};

constexpr std::array kArchives = {
    Signature{"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"},
    Signature{"PK\x03\x04"sv, ""sv, "application/zip"},
    Signature{"Rar \x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"},
    // The byte real RAR archives carry where the standard's row has a space.
    Signature{"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"},
};

bool isWhitespace(unsigned char b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool isBinaryData(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

unsigned char at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

bool matches(const Signature& sig, std::string_view header) {
  std::size_t s = 0;
  if (sig.skipWhitespace)
    while (s < header.size() && isWhitespace(at(header, s))) ++s;
  const std::size_t need = sig.pattern.size() + (sig.tagTerminated ? 1 : 0);
  if (header.size() - s < need) return false;
  for (std::size_t p = 0; p < sig.pattern.size(); ++p, ++s) {
    const unsigned char mask = sig.mask.empty() ? 0xFF : at(sig.mask, p);
    if ((at(header, s) & mask) != at(sig.pattern, p)) return false;
  }
  return !sig.tagTerminated || at(header, s) == 0x20 || at(header, s) == 0x3E;
}

template <std::size_t N>
std::string_view firstMatch(const std::array<Signature, N>& table, std::string_view header) {
  for (const Signature& sig : table)
    if (matches(sig, header)) return sig.type;
  return {};
}

// An MP4 file starts with an "ftyp" box whose major or one of whose compatible brands
// is "mp4".
bool isMp4(std::string_view h) {
  if (h.size() < 12) return false;
  const std::uint32_t boxSize = std::uint32_t{at(h, 0)} << 24 | std::uint32_t{at(h, 1)} << 16 |
                                std::uint32_t{at(h, 2)} << 8 | std::uint32_t{at(h, 3)};
  if (h.size() < boxSize || boxSize % 4 != 0) return false;
  if (h.substr(4, 4) != "ftyp") return false;
  if (h.substr(8, 3) == "mp4") return true;
  for (std::size_t read = 16; read < boxSize; read += 4)
    if (h.substr(read, 3) == "mp4") return true;
  return false;
}

// The length of an EBML variable-size integer: one more than the number of leading
// zero bits of its first byte, at most 8.
std::size_t vintLength(std::string_view h, std::size_t index) {
  unsigned mask = 0x80;
  std::size_t size = 1;
  while (size < 8 && (at(h, index) & mask) == 0) {
    mask >>= 1;
    ++size;
  }
  return size;
}

// A WebM file is an EBML document whose DocType element (0x42 0x82), within the first
// 38 bytes, says "webm" (zero bytes may pad it).
bool isWebm(std::string_view h) {
  if (h.size() < 4 || h.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  for (std::size_t iter = 4; iter < h.size() && iter < 38; ++iter) {
    if (iter + 1 < h.size() && at(h, iter) == 0x42 && at(h, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= h.size()) return false;
      iter += vintLength(h, iter);
      if (iter + 4 >= h.size()) return false;
      while (iter < h.size() && at(h, iter) == 0x00) ++iter;
      return h.substr(iter, 4) == "webm";
    }
  }
  return false;
}

constexpr std::array<std::uint32_t, 16> kMp3Rates = {0,      32000,  40000,  48000,  56000,  64000,
                                                     80000,  96000,  112000, 128000, 160000, 192000,
                                                     224000, 256000, 320000, 0};
constexpr std::array<std::uint32_t, 16> kMp25Rates = {0,      8000,   16000,  24000, 32000, 40000,
                                                      48000,  56000,  64000,  80000, 96000, 112000,
                                                      128000, 144000, 160000, 0};
constexpr std::array<std::uint32_t, 3> kSampleRates = {44100, 48000, 32000};

// An MPEG audio layer III frame header at `s`. The standard's text computes the
// layer check as "4 - byte"; the layer field is what it means, as for the first test.
bool isMp3Header(std::string_view h, std::size_t s) {
  if (h.size() < s + 4) return false;
  if (at(h, s) != 0xFF || (at(h, s + 1) & 0xE0) != 0xE0) return false;
  const unsigned layer = (at(h, s + 1) & 0x06) >> 1;
  if (layer == 0) return false;
  if (((at(h, s + 2) & 0xF0) >> 4) == 15) return false;
  if (((at(h, s + 2) & 0x0C) >> 2) == 3) return false;
  return 4 - layer == 3;
}

// Two consecutive layer III frame headers, the second where the first frame's size
// puts it. The size follows the MPEG audio header: version 3 (MPEG-1) takes the higher
// bit-rate table and 144 bytes per bit per second of sample rate, MPEG-2 and 2.5 the
// lower table and 72.
bool isMp3WithoutId3(std::string_view h) {
  if (!isMp3Header(h, 0)) return false;
  const bool mpeg1 = ((at(h, 1) & 0x18) >> 3) == 3;
  const unsigned rateIndex = (at(h, 2) & 0xF0) >> 4;
  const std::uint32_t bitrate = mpeg1 ? kMp3Rates[rateIndex] : kMp25Rates[rateIndex];
  const std::uint32_t freq = kSampleRates[(at(h, 2) & 0x0C) >> 2];
  const std::uint32_t pad = (at(h, 2) & 0x02) >> 1;
  const std::size_t frameSize = bitrate * (mpeg1 ? 144 : 72) / freq + pad;
  if (frameSize < 4 || frameSize > h.size()) return false;
  return isMp3Header(h, frameSize);
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  const std::string_view h = body.substr(0, kSniffLength);
  std::string_view type = firstMatch(kMarkup, h);
  if (type.empty()) type = firstMatch(kDocuments, h);
  if (type.empty()) type = firstMatch(kImages, h);
  if (type.empty()) type = firstMatch(kAudioVideo, h);
  if (type.empty() && isMp4(h)) type = "video/mp4";
  if (type.empty() && isWebm(h)) type = "video/webm";
  if (type.empty() && isMp3WithoutId3(h)) type = "audio/mpeg";
  if (type.empty()) type = firstMatch(kFonts, h);
  if (type.empty()) type = firstMatch(kArchives, h);
  if (!type.empty()) return type;
  for (const char c : h)
    if (isBinaryData(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain";
}

}  // namespace florim::scraper
