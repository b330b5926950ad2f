// The built tabrix binary: version and help output, argument and flag errors,
// and exit statuses, for the runs that need no server.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/version.h"
#include "tabrix_process.h"

namespace tabrix {
namespace {

using tabrix::testing::RunTabrixArgv;
using tabrix::testing::RunTabrixBinary;
using tabrix::testing::TabrixRun;

std::string Help() {
  return RunTabrixBinary({"--help"}).out;
}

// The usage is the help without the description and the empty line after it.
std::string Usage() {
  const std::string help = Help();
  return help.substr(help.find("\n\n") + 2);
}

TEST(Tabrix, HelpText) {
  std::ifstream golden(TABRIX_TESTDATA "/help.txt");
  ASSERT_TRUE(golden) << "cannot open help.txt";
  std::stringstream want;
  want << golden.rdbuf();
  std::string text = want.str();
  const std::string marker = "@VERSION@";
  text.replace(text.find(marker), marker.size(), internal::Version);

  const TabrixRun o = RunTabrixBinary({"-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, text);
  EXPECT_EQ(o.err, "");
}

TEST(Tabrix, VersionWinsOverEverythingButHelpAndFlagErrors) {
  const std::string version =
      std::string("Version: ") + internal::Version + "\nCommit: " + internal::CommitHash + "\n";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--version"},
           {"--version", "a", "b"},
           {"db", "--version", "--verbose", "-1"},
           {"--version=true", "-v", "-5", "x"},
       }) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const TabrixRun o = RunTabrixBinary(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, version);
    EXPECT_EQ(o.err, "");
  }
}

TEST(Tabrix, HelpWinsOverVersion) {
  const std::string help = Help();
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-h", "--version"}, {"--version", "db", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const TabrixRun o = RunTabrixBinary(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, help);
    EXPECT_EQ(o.err, "");
  }
}

TEST(Tabrix, RunFailures) {
  struct Case {
    int line;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string count = "Must provide exactly one argument: the database to optimize\n";
  const Case cases[] = {
      {__LINE__, {}, count},
      {__LINE__, {"a", "b"}, count},
      {__LINE__, {"-v", "-1"}, count},  // the count is tested before the verbosity
      {__LINE__, {"a", "--", "b"}, count},
      {__LINE__, {"db", "-v", "-1"}, "Verbosity level must be >= 0\n"},
      {__LINE__, {"--verbose=-9223372036854775808", "db"}, "Verbosity level must be >= 0\n"},
      // "help" is a database name here, not a request for help.
      {__LINE__, {"help", "-v", "-1"}, "Verbosity level must be >= 0\n"},
      {__LINE__,
       {"db", "-P", "x", "--password-file", "/nonexistent"},
       "Cannot pass both password and password file arguments\n"},
      // The connecting event comes first, with the settings escaped for JSON and
      // without the password.
      {__LINE__,
       {"db", "-v", "1", "-H", "a<b>&c", "-P", "secret", "--password-file=/f"},
       "{\"type\":\"database-connecting\",\"data\":{\"Host\":\"a\\u003cb\\u003e\\u0026c\","
       "\"User\":\"root\",\"Port\":3306,\"PasswordFile\":\"/f\",\"Timeout\":null},"
       "\"context\":null}\n"
       "Cannot pass both password and password file arguments\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const TabrixRun o = RunTabrixBinary(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

// Started without any argument vector, not even the program's name, tabrix is a
// run without arguments. (Linux hands such a program one empty argument as its
// name; argc 0 itself is the case of Command.ArgumentsAfterTheProgramName.)
TEST(Tabrix, EmptyArgumentVectorIsARunWithoutArguments) {
  const TabrixRun o = RunTabrixArgv({});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "Must provide exactly one argument: the database to optimize\n");
  EXPECT_EQ(o.out, "");
}

TEST(Tabrix, FlagErrorsPrintTheUsage) {
  struct Case {
    int line;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {__LINE__, {"--name"}, "unknown flag: --name"},
      {__LINE__, {"db", "--name=x"}, "unknown flag: --name"},
      {__LINE__, {"-x"}, "unknown shorthand flag: 'x' in -x"},
      {__LINE__, {"--verbose"}, "flag needs an argument: --verbose"},
      {__LINE__, {"db", "-v"}, "flag needs an argument: 'v' in -v"},
      {__LINE__,
       {"-v", "abc"},
       R"(invalid argument "abc" for "-v, --verbose" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      {__LINE__,
       {"--strict=maybe"},
       R"(invalid argument "maybe" for "--strict" flag: strconv.ParseBool: parsing "maybe": invalid syntax)"},
      // A flag error stops the parse before --version or --help is acted on.
      {__LINE__, {"--version", "-h", "--bogus"}, "unknown flag: --bogus"},
  };
  const std::string usage = Usage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const TabrixRun o = RunTabrixBinary(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: " + c.message + "\n" + usage + "\n");
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace tabrix
