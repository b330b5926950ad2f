// The JSON encoder: string escaping and the placement of separators.
#include "internal/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tabrix::internal {
namespace {

TEST(Json, StringEscaping) {
  struct Case {
    int line;
    std::string_view in, want;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {__LINE__, "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {__LINE__, "a\\b", R"("a\\b")"},
      {__LINE__, "\n\r\t", R"("\n\r\t")"},
      // Backspace and form feed have no short form here, and hex is lower case.
      {__LINE__, "\b\f\x1b\x01\x1f"sv, R"("\u0008\u000c\u001b\u0001\u001f")"},
      {__LINE__, "nul\0end"sv, R"("nul\u0000end")"},
      {__LINE__, "\x7f ~", "\"\x7f ~\""},  // DEL and printable ASCII as they are
      {__LINE__, "line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {__LINE__, "h\u00e9 \u20ac \U0001F600 \ufffd", "\"h\u00e9 \u20ac \U0001F600 \ufffd\""},
      // Invalid UTF-8: each offending byte becomes one replacement character.
      {__LINE__, "a\xffz", R"("a\ufffdz")"},
      {__LINE__, "\x80", R"("\ufffd")"},
      {__LINE__, "\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {__LINE__, "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {__LINE__, "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {__LINE__, "\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated at the end
      {__LINE__, "\xe2\x82z", R"("\ufffd\ufffdz")"},                    // truncated before ASCII
      {__LINE__, "", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string out = "junk:";  // appends, never overwrites
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "junk:" + std::string(c.want));
  }
}

struct Failing {};
Status WriteJson(JsonWriter&, const Failing&) {
  return Error{"cannot encode"};
}

struct Pair {
  std::string name;
  std::int64_t n;
};
void WriteJson(JsonWriter& w, const Pair& p) {
  w.BeginObject();
  w.Key("Name");
  w.String(p.name);
  w.Key("N");
  w.Int(p.n);
  w.Key("Inner");
  w.BeginObject();
  w.EndObject();
  w.Key("Null");
  w.Null();
  w.EndObject();
}

TEST(Json, ValuesNestWithCommasAndColonsInPlace) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  ASSERT_TRUE(JsonValue(Pair{"x<y", -9223372036854775807LL - 1}).Write(w));
  w.Key("b");
  ASSERT_TRUE(JsonValue(true).Write(w));
  w.Key("c");
  ASSERT_TRUE(JsonValue().Write(w));
  w.Key("d");
  ASSERT_TRUE(JsonValue(std::string("s")).Write(w));
  w.EndObject();
  EXPECT_EQ(w.Text(), R"({"a":{"Name":"x\u003cy","N":-9223372036854775808,"Inner":{},"Null":null},)"
                      R"("b":true,"c":null,"d":"s"})");
}

TEST(Json, AFailingValueReportsItsError) {
  JsonWriter w;
  const Status s = JsonValue(Failing{}).Write(w);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "cannot encode");
}

}  // namespace
}  // namespace tabrix::internal
