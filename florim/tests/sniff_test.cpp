// Content sniffing: the signature tables of the MIME Sniffing Standard, the
// whitespace and 512-byte limits, and the binary-byte test.
#include "scraper/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace florim::scraper {
namespace {

using namespace std::literals;

std::string padded(std::string head, std::size_t size, char fill = 'a') {
  head.resize(size, fill);
  return head;
}

// Two MPEG-1 layer III frame headers (128 kbit/s, 44.1 kHz): the second one 417 bytes
// after the first, where the first frame's size puts it.
std::string mp3Frames(bool secondHeader) {
  std::string s = padded("\xFF\xFB\x90\x64"s, 421);
  if (secondHeader) s.replace(417, 4, "\xFF\xFB\x90\x64");
  return s;
}

TEST(Sniff, Table) {
  const struct {
    int line;
    std::string body;
    std::string_view want;
  } cases[] = {
      // Text, and the edge cases of the samples page.
      {__LINE__, "", "text/plain"},
      {__LINE__, "select 1\n", "text/plain"},
      {__LINE__, "# not a comment to the sniffer\n", "text/plain"},
      {__LINE__, "\n\n<html><body>", "text/html"},
      {__LINE__, "a\x00"s, "application/octet-stream"},
      {__LINE__, padded("", 511) + '\0', "application/octet-stream"},
      {__LINE__, padded("", 512) + '\0', "text/plain"},
      // Binary bytes are 00-08, 0B, 0E-1A and 1C-1F; TAB, LF, FF, CR and ESC are not.
      {__LINE__, "\x08", "application/octet-stream"},
      {__LINE__, "\x0B", "application/octet-stream"},
      {__LINE__, "\x0E", "application/octet-stream"},
      {__LINE__, "\x1A", "application/octet-stream"},
      {__LINE__, "\x1C", "application/octet-stream"},
      {__LINE__, "\x1F", "application/octet-stream"},
      {__LINE__, "a\tb\nc\x0C\r\x1B\x7F\x80\xFF", "text/plain"},
      // Markup after any whitespace, in any letter case, ended by a space or ">".
      {__LINE__, " \t\r\n\x0C<HtMl>", "text/html"},
      {__LINE__, "<!DOCTYPE html>", "text/html"},
      {__LINE__, "<!doctype HTML ", "text/html"},
      {__LINE__, "<!DOCTYPE\thtml>", "text/plain"},
      {__LINE__, "<head>", "text/html"},
      {__LINE__, "<script src=x>", "text/html"},
      {__LINE__, "<iframe>", "text/html"},
      {__LINE__, "<h1>", "text/html"},
      {__LINE__, "<div>", "text/html"},
      {__LINE__, "<font>", "text/html"},
      {__LINE__, "<table>", "text/html"},
      {__LINE__, "<a href=x>", "text/html"},
      {__LINE__, "<style>", "text/html"},
      {__LINE__, "<title>", "text/html"},
      {__LINE__, "<b>", "text/html"},
      {__LINE__, "<BODY>", "text/html"},
      {__LINE__, "<br>", "text/html"},
      {__LINE__, "<p>", "text/html"},
      {__LINE__, "<!-- x -->", "text/html"},
      {__LINE__, "<html", "text/plain"},
      {__LINE__, "<htmlx>", "text/plain"},
      {__LINE__, "<pre>", "text/plain"},
      {__LINE__, "<!--x", "text/plain"},
      {__LINE__, "<?xml version=\"1.0\"?>", "text/xml"},
      {__LINE__, "\n <?xml", "text/xml"},
      {__LINE__, "<?XML", "text/plain"},
      {__LINE__, padded("", 600, ' ') + "<html>", "text/plain"},
      {__LINE__, padded("", 507, ' ') + "<html>", "text/plain"},
      {__LINE__, padded("", 506, ' ') + "<html>", "text/html"},
      // Documents match at the first byte only.
      {__LINE__, "%PDF-1.7", "application/pdf"},
      {__LINE__, " %PDF-1.7", "text/plain"},
      {__LINE__, "%!PS-Adobe-3.0", "application/postscript"},
      // Byte-order marks make text whatever follows.
      {__LINE__,
       "\xEF\xBB\xBF"
       "abc",
       "text/plain"},
      {__LINE__, "\xEF\xBB\xBF\x00\x01"s, "text/plain"},
      {__LINE__, "\xFE\xFF\x00s\x00q"s, "text/plain"},
      {__LINE__, "\xFF\xFEs\x00q\x00"s, "text/plain"},
      // Images.
      {__LINE__, "\x00\x00\x01\x00"s, "image/x-icon"},
      {__LINE__, "\x00\x00\x02\x00"s, "image/x-icon"},
      {__LINE__, "BM and the rest", "image/bmp"},
      {__LINE__, "GIF87a", "image/gif"},
      {__LINE__, "GIF89a", "image/gif"},
      {__LINE__, "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {__LINE__, "\x89PNG\r\n\x1A\n", "image/png"},
      {__LINE__, "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {__LINE__, "  GIF89a", "text/plain"},
      // Audio and video.
      {__LINE__, ".snd", "audio/basic"},
      {__LINE__,
       "FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {__LINE__, "ID3\x03", "audio/mpeg"},
      {__LINE__, "OggS\x00"s, "application/ogg"},
      {__LINE__, "MThd\x00\x00\x00\x06"s, "audio/midi"},
      {__LINE__,
       "RIFF\x10\x00\x00\x00"
       "AVI "s,
       "video/avi"},
      {__LINE__, "RIFF\x10\x00\x00\x00WAVE"s, "audio/wave"},
      {__LINE__,
       "\x00\x00\x00\x10"
       "ftypmp42\x00\x00\x00\x00"s,
       "video/mp4"},
      {__LINE__,
       "\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00iso2mp41"s,
       "video/mp4"},
      {__LINE__, "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {__LINE__, mp3Frames(true), "audio/mpeg"},
      // One frame header alone, followed by text, is not enough.
      {__LINE__, mp3Frames(false), "text/plain"},
      // Fonts; the standard's Embedded OpenType row ("LP" at offset 34) is not used.
      {__LINE__, "\x00\x01\x00\x00"s, "font/ttf"},
      {__LINE__, "OTTO", "font/otf"},
      {__LINE__, "ttcf", "font/collection"},
      {__LINE__, "wOFF", "font/woff"},
      {__LINE__, "wOF2", "font/woff2"},
      {__LINE__, "queries_total{node=\"leaf-1\"} 5\nLP 1\n", "text/plain"},
      {__LINE__, padded("", 34, 'x') + "LP is at offset 34", "text/plain"},
      // Archives.
      {__LINE__, "\x1F\x8B\x08", "application/x-gzip"},
      {__LINE__, "PK\x03\x04", "application/zip"},
      {__LINE__, "Rar \x1A\x07\x00"s, "application/x-rar-compressed"},
      {__LINE__, "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(sniffContentType(c.body), c.want);
  }
}

}  // namespace
}  // namespace florim::scraper
