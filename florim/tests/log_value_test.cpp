// Bare-or-quoted values of the text log form.
#include "log/log_value.h"

#include <gtest/gtest.h>

#include <string_view>

namespace florim::log {
namespace {

TEST(LogValue, BareOrQuoted) {
  struct Case {
    int line;
    std::string_view in, want;
  };
  const Case cases[] = {
      {__LINE__, "", ""},  // empty stays bare
      {__LINE__, "info", "info"},
      {__LINE__, "a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},  // every bare punctuation
      {__LINE__, "florim.cpp:12", R"("florim.cpp:12")"},     // the colon forces quotes
      {__LINE__, "two words", R"("two words")"},
      {__LINE__, "say \"hi\"", R"("say \"hi\"")"},
      {__LINE__, "C:\\dir", R"("C:\\dir")"},  // backslash doubled
      {__LINE__, "a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {__LINE__, "\a\b\f\v", R"("\a\b\f\v")"},
      {__LINE__, std::string_view("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {__LINE__, "caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable non-ASCII kept
      {__LINE__, "\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {__LINE__, "a\xe2\x80\xa8z", R"("a\u2028z")"},      // line separator
      {__LINE__, "\xc2\xa0", R"("\u00a0")"},              // no-break space
      {__LINE__, "\xc2\x85", R"("\u0085")"},              // C1 control
      {__LINE__, "\xef\xbb\xbf", R"("\ufeff")"},          // format character
      {__LINE__, "\xf3\xa0\x80\x81", R"("\U000e0001")"},  // format char above U+FFFF
      {__LINE__, "\xff", R"("\xff")"},                    // never valid in UTF-8
      {__LINE__, "\xc3", R"("\xc3")"},                    // truncated sequence
      {__LINE__, "\xc3x", R"("\xc3x")"},
      {__LINE__, "\xc0\xaf", R"("\xc0\xaf")"},                  // overlong slash
      {__LINE__, "\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {__LINE__, "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string out = "junk:";  // appends, never overwrites
    appendValue(out, c.in);
    EXPECT_EQ(out, "junk:" + std::string(c.want));
  }
}

TEST(LogValue, QuotedAlwaysQuotes) {
  EXPECT_EQ(quoted("abc"), R"("abc")");
  EXPECT_EQ(quoted(""), R"("")");
}

}  // namespace
}  // namespace florim::log
