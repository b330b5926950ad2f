// Content sniffing for pages that declare no type we trust: the WHATWG MIME Sniffing
// Standard's rules for a resource of unknown type (scriptable types included), applied
// to at most the first 512 bytes. The samples scraper forwards a page only when this
// says "text/plain".
//
//   sniffContentType("select 1\n")        == "text/plain"
//   sniffContentType("\n\n<html><body>")  == "text/html"
#pragma once

#include <cstddef>
#include <string_view>

namespace florim::scraper {

// How many leading bytes of a body the sniffer looks at.
inline constexpr std::size_t kSniffLength = 512;

// The sniffed MIME type of `body`: "text/plain" for text (byte-order marks included),
// "application/octet-stream" for other binary data, or the type of the first
// signature that matches. Never fails.
std::string_view sniffContentType(std::string_view body);

}  // namespace florim::scraper
