// The flag grammar: every way of writing a flag, and the error of each malformed one.
#include "cmd/flags.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tabrix::cmd {
namespace {

// Holds everything one parse can produce, so a test compares the whole outcome at once: a flag
// that changes a field it should leave alone fails the comparison just as a wrong value does.
struct Fields {
  std::string host;
  std::string file;
  std::int64_t port = 0;
  std::int64_t verbose = 0;
  bool strict = false;
  bool help = false;
  std::vector<std::string> positional;
  // Compares every member, including the order of the positional arguments. A field added here
  // joins the comparison by itself, but PrintTo and With have to be extended by hand.
  bool operator==(const Fields&) const = default;
};

// GoogleTest finds this through argument-dependent lookup when an EXPECT_EQ on Fields fails, so it
// has to stay in the same namespace as Fields. Without it the failure would show raw bytes.
void PrintTo(const Fields& f, std::ostream* os) {
  *os << "host=" << f.host << " file=" << f.file << " port=" << f.port << " v=" << f.verbose
      << " strict=" << f.strict << " help=" << f.help << " pos=[";
  // The mark after each item keeps an empty argument visible: one empty string prints as [;], no
  // arguments as [].
  for (const auto& p : f.positional) *os << p << ";";
  *os << "]";
}

// Parses args into a fresh set of fields shaped like the program's own flags.
Result<Fields> ParseInto(const std::vector<std::string>& args) {
  // Declared before the set because the registrations below hand the set pointers into it.
  Fields f;
  FlagSet set;
  // Registering a flag also stores its default in the bound field. A shorthand of 0 means that the
  // flag has only its long name.
  set.String(&f.host, "host", 'H', "localhost", "Host");
  set.String(&f.file, "password-file", 0, "", "File");
  set.Int64(&f.port, "port", 'p', 3306, "Port");
  set.Int64(&f.verbose, "verbose", 'v', 0, "Verbosity");
  set.Bool(&f.strict, "strict", 0, false, "Strict");
  set.Bool(&f.help, "help", 'h', false, "Help");
  // Flag values arrive in f through the bound pointers; only the positional arguments come back as
  // the result.
  Result<std::vector<std::string>> pos = set.Parse(args);
  // A failed parse returns the error alone, so fields set before the bad argument never reach the
  // caller.
  if (!pos) return pos.error();
  f.positional = *pos;
  return f;
}

// The defaults with a few fields changed.
Fields With(std::function<void(Fields&)> change) {
  // The values follow the member order of Fields and must match the defaults registered in
  // ParseInto. The Grammar row with no arguments checks that the two agree.
  Fields f{"localhost", "", 3306, 0, false, false, {}};
  change(f);
  return f;
}

TEST(FlagSet, Grammar) {
  struct Case {
    // Filled with __LINE__ in each row, so that a failure inside the shared loop can be traced to
    // its row.
    int line;
    std::vector<std::string> args;
    Fields want;
  };
  const Case cases[] = {
      {__LINE__, {}, With([](Fields&) {})},
      {__LINE__, {"db"}, With([](Fields& f) { f.positional = {"db"}; })},
      {__LINE__, {"--host=h1"}, With([](Fields& f) { f.host = "h1"; })},
      {__LINE__, {"--host", "h1"}, With([](Fields& f) { f.host = "h1"; })},
      {__LINE__, {"-Hh1"}, With([](Fields& f) { f.host = "h1"; })},
      {__LINE__, {"-H", "h1"}, With([](Fields& f) { f.host = "h1"; })},
      {__LINE__, {"-H=h1"}, With([](Fields& f) { f.host = "h1"; })},
      {__LINE__, {"--host=a=b"}, With([](Fields& f) { f.host = "a=b"; })},
      {__LINE__, {"--host="}, With([](Fields& f) { f.host = ""; })},
      {__LINE__, {"--password-file", "/p"}, With([](Fields& f) { f.file = "/p"; })},
      // A separate value is taken as it stands, even when it looks like a flag.
      {__LINE__, {"--host", "--port"}, With([](Fields& f) { f.host = "--port"; })},
      {__LINE__, {"-v", "-1"}, With([](Fields& f) { f.verbose = -1; })},
      // The last occurrence wins.
      {__LINE__, {"-p", "1", "--port=2"}, With([](Fields& f) { f.port = 2; })},
      // Flags and positional arguments mix freely; "--" ends the flags.
      {__LINE__, {"a", "--port", "7", "b", "-v3", "c"}, With([](Fields& f) {
         // "--port" consumes the "7", which is why it is missing from the positional arguments,
         // while "-v3" carries its own value and leaves "c" alone.
         f.port = 7;
         f.verbose = 3;
         f.positional = {"a", "b", "c"};
       })},
      {__LINE__, {"a", "--", "--port=1", "-h", "--"}, With([](Fields& f) {
         // Only the first "--" is consumed. Everything after it is positional, even a second "--".
         f.positional = {"a", "--port=1", "-h", "--"};
       })},
      {__LINE__, {"-", "help"}, With([](Fields& f) {
         f.positional = {"-", "help"};
       })},
      // Booleans: alone, with "=value", and grouped under one dash.
      {__LINE__, {"--strict"}, With([](Fields& f) { f.strict = true; })},
      {__LINE__, {"--strict", "false"}, With([](Fields& f) {
         // A boolean takes a value only after "=", so the separate word "false" stays positional
         // and the flag is still true.
         f.strict = true;
         f.positional = {"false"};
       })},
      {__LINE__, {"--strict=true", "--strict=false"}, With([](Fields&) {})},
      {__LINE__, {"-h=0"}, With([](Fields&) {})},
      {__LINE__, {"-hv5"}, With([](Fields& f) {
         // "h" is boolean, so reading goes on to "v", which takes the rest of the group, "5", as
         // its value.
         f.help = true;
         f.verbose = 5;
       })},
      {__LINE__, {"-hH", "x"}, With([](Fields& f) {
         // Nothing follows "H" within the group, so its value is the next argument.
         f.help = true;
         f.host = "x";
       })},
      // Integers: signed 64-bit decimal.
      {__LINE__, {"-p+5"}, With([](Fields& f) { f.port = 5; })},
      {__LINE__, {"--port=-0"}, With([](Fields& f) { f.port = 0; })},
      {__LINE__, {"--port=9223372036854775807"}, With([](Fields& f) {
         f.port = 9223372036854775807LL;
       })},
      {__LINE__, {"--port=-9223372036854775808"}, With([](Fields& f) {
         // Written as a subtraction because 9223372036854775808 does not fit in a long long, even
         // with a minus sign in front of it.
         f.port = -9223372036854775807LL - 1;
       })},
      {__LINE__, {"--port=007"}, With([](Fields& f) { f.port = 7; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<Fields> got = ParseInto(c.args);
    // Has to stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

// Each spelling is parsed after an argument that sets the opposite, relying on the last occurrence
// winning: "t" runs as "--strict=false", "--strict=t" and must end up true.
TEST(FlagSet, BooleanSpellings) {
  struct Case {
    int line;
    std::vector<std::string> spellings;
    bool want;
  };
  const Case cases[] = {
      {__LINE__, {"1", "t", "T", "TRUE", "true", "True"}, true},
      {__LINE__, {"0", "f", "F", "FALSE", "false", "False"}, false},
  };
  for (const Case& c : cases) {
    for (const std::string& s : c.spellings) {
      // A row holds several spellings, so the line alone would not tell which one failed.
      SCOPED_TRACE(testing::Message() << c.line << " " << s);
      // Start from the opposite value so that a no-op cannot pass.
      Result<Fields> got = ParseInto({c.want ? "--strict=false" : "--strict", "--strict=" + s});
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->strict, c.want);
    }
  }
}

// Messages are compared in full, so a change of wording breaks these rows. In a group, the message
// shows only what is left from the failing letter on: "-hxy" reads "h" first and then reports 'x'
// in -xy.
TEST(FlagSet, Errors) {
  struct Case {
    int line;
    std::vector<std::string> args;
    // The raw strings below keep backslashes as typed: an argument holding a real newline is
    // expected back as the two characters \n.
    std::string want;
  };
  const Case cases[] = {
      {__LINE__, {"--name"}, "unknown flag: --name"},
      {__LINE__, {"db", "--name=1"}, "unknown flag: --name"},
      {__LINE__, {"--Host=x"}, "unknown flag: --Host"},  // names are case-sensitive
      {__LINE__, {"-x"}, "unknown shorthand flag: 'x' in -x"},
      {__LINE__, {"-hxy"}, "unknown shorthand flag: 'x' in -xy"},
      {__LINE__, {"-=1"}, "unknown shorthand flag: '=' in -=1"},
      {__LINE__, {"--port"}, "flag needs an argument: --port"},
      {__LINE__, {"--password-file"}, "flag needs an argument: --password-file"},
      {__LINE__, {"db", "-p"}, "flag needs an argument: 'p' in -p"},
      {__LINE__, {"-hp"}, "flag needs an argument: 'p' in -p"},
      {__LINE__,
       {"--port=abc"},
       R"(invalid argument "abc" for "-p, --port" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {__LINE__,
       {"-p", "99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "-p, --port" flag: strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {__LINE__,
       {"-p9223372036854775808"},
       R"(invalid argument "9223372036854775808" for "-p, --port" flag: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {__LINE__,
       {"-v=-9223372036854775809"},
       R"(invalid argument "-9223372036854775809" for "-v, --verbose" flag: strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {__LINE__,
       {"--port="},
       R"(invalid argument "" for "-p, --port" flag: strconv.ParseInt: parsing "": invalid syntax)"},
      {__LINE__,
       {"-p-"},
       R"(invalid argument "-" for "-p, --port" flag: strconv.ParseInt: parsing "-": invalid syntax)"},
      {__LINE__,
       {"-p0x10"},
       R"(invalid argument "0x10" for "-p, --port" flag: strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {__LINE__,
       {"-p", " 1"},
       R"(invalid argument " 1" for "-p, --port" flag: strconv.ParseInt: parsing " 1": invalid syntax)"},
      {__LINE__,
       {"-p", "1_000"},
       R"(invalid argument "1_000" for "-p, --port" flag: strconv.ParseInt: parsing "1_000": invalid syntax)"},
      // Values are quoted with escapes, so the message stays on one line.
      {__LINE__,
       {"--port=a\"b\\\n\x01\xff\u00e9"},
       R"(invalid argument "a\"b\\\n\x01\xffé" for "-p, --port" flag: strconv.ParseInt: parsing "a\"b\\\n\x01\xffé": invalid syntax)"},
      {__LINE__,
       {"--strict=yes"},
       R"(invalid argument "yes" for "--strict" flag: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {__LINE__,
       {"-h=no"},
       R"(invalid argument "no" for "-h, --help" flag: strconv.ParseBool: parsing "no": invalid syntax)"},
      {__LINE__, {"---port=1"}, "bad flag syntax: ---port=1"},
      {__LINE__, {"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<Fields> got = ParseInto(c.args);
    // Stops the test if the parse succeeded, as there would be no error to read below.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.want);
  }
}

// Flags are registered out of order but listed by long name. The longest entry, "a-very-long-name
// int", sets the column where the help texts start, and defaults of 0, false and the empty string
// are left out.
TEST(FlagSet, UsagesAlignHelpTextsAndShowNonZeroDefaults) {
  std::string s1, s2;
  // No initial values are needed, because the registrations below store the defaults before
  // anything is read.
  std::int64_t i1, i2;
  bool b1, b2;
  FlagSet set;
  set.Bool(&b2, "zeta", 'z', true, "Z on");
  // The quote inside the default shows that string defaults are printed quoted and escaped.
  set.String(&s1, "name", 'n', "a\"b", "Name");
  set.Int64(&i1, "count", 0, -3, "Count");
  set.String(&s2, "empty", 0, "", "Nothing shown");
  set.Int64(&i2, "a-very-long-name", 'l', 0, "Long");
  set.Bool(&b1, "b", 0, false, "B");
  EXPECT_EQ(set.Usages(),
            "  -l, --a-very-long-name int   Long\n"
            "      --b                      B\n"
            "      --count int              Count (default -3)\n"
            "      --empty string           Nothing shown\n"
            "  -n, --name string            Name (default \"a\\\"b\")\n"
            "  -z, --zeta                   Z on (default true)\n");
  // Registration puts the defaults into the bound fields.
  EXPECT_EQ(s1, "a\"b");
  // Nothing has been parsed at this point, so the value can only come from the registration.
  EXPECT_EQ(i1, -3);
  EXPECT_TRUE(b2);
}

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test and the set
// here still holds only "host" for the second check.
TEST(FlagSetDeathTest, RedefiningAFlagStops) {
  std::string a, b;
  FlagSet set;
  set.String(&a, "host", 'H', "", "Host");
  // Passes no shorthand, so that the repeated name is the only conflict. The pattern is anchored
  // at both ends and allows no other output on stderr.
  EXPECT_EXIT(set.String(&b, "host", 0, "", "Again"), testing::ExitedWithCode(2),
              "^flag redefined: host\n$");
  // Uses a new name, leaving the shorthand as the only conflict. The message names both the new
  // flag and the one that already owns the letter.
  EXPECT_EXIT(set.String(&b, "other", 'H', "", "Again"), testing::ExitedWithCode(2),
              "^flag shorthand -H of other already used by host\n$");
}

}  // namespace
}  // namespace tabrix::cmd
