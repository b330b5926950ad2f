// JSON string literals of the JSON log form.
#include "log/json_string.h"

#include <gtest/gtest.h>

#include <string_view>

namespace florim::log {
namespace {

TEST(JsonString, Escapes) {
  struct Case {
    // Filled from __LINE__, so a failure's trace names the table row, not the loop all rows share.
    int line;
    std::string_view in, want;
  };
  const Case cases[] = {
      {__LINE__, "", R"("")"},
      {__LINE__, "plain text", R"("plain text")"},
      {__LINE__, "a\"b\\c", R"("a\"b\\c")"},
      {__LINE__, "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {__LINE__, std::string_view("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {__LINE__, "<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {__LINE__, "caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {__LINE__, "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {__LINE__, "a\xffz", R"("a\ufffdz")"},                  // invalid byte
      {__LINE__, "\xc3", R"("\ufffd")"},                      // truncated at the end
      {__LINE__, "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong, byte by byte
      {__LINE__, "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {__LINE__, "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Starts non-empty so that an implementation that overwrites the string instead of appending
    // fails.
    std::string out = "junk:";
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "junk:" + std::string(c.want));
  }
}

}  // namespace
}  // namespace florim::log
