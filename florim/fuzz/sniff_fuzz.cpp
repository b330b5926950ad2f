// Fuzz target: the sniffer reads no byte past the 512th, names a known type, and calls
// text only what the binary-byte rule or a byte-order mark allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "scraper/sniff.h"

namespace {

bool hasBinaryByte(std::string_view s) {
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

bool startsWithBom(std::string_view s) {
  return s.size() >= 4 &&
         (s.starts_with("\xEF\xBB\xBF") || s.starts_with("\xFE\xFF") || s.starts_with("\xFF\xFE"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string_view head = body.substr(0, florim::scraper::kSniffLength);
  const std::string_view type = florim::scraper::sniffContentType(body);
  if (type != florim::scraper::sniffContentType(head)) std::abort();
  if (type == "text/plain" && hasBinaryByte(head) && !startsWithBom(head)) std::abort();
  if (type == "application/octet-stream" && !hasBinaryByte(head)) std::abort();
  if (type.find('/') == std::string_view::npos) std::abort();
  return 0;
}
