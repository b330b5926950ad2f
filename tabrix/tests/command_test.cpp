// The command: help and usage layout, and what Execute writes and returns for
// help, flag errors, run failures and success.
#include "cmd/command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tabrix::cmd {
namespace {

// Runs a small command in-process with temporary files in place of standard output and standard
// error, then checks the status, both texts and the recorded runs. ExecuteTool builds a new
// command and new flag variables on every call, so no parsed value carries over between cases. The
// tests pin three outcomes: status 0 for help and success, 1 for a flag error, and 2 for a failed
// run.
struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// The stream was just written to, and C requires a flush or a reposition before the same stream
// may be read. Rewinding also makes the read start at the first byte.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  // Appends exactly the n bytes read, so a short last block adds no stale buffer content and NUL
  // bytes survive.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  return s;
}

struct Outcome {
  int status;
  std::string out, err;
  std::vector<std::vector<std::string>> runs;  // positional arguments of each run
};

// Runs a small command whose run function fails when its first argument is "fail".
Outcome ExecuteTool(const std::vector<std::string>& args) {
  Outcome o;
  std::string name;
  std::int64_t n = 0;
  // The function captures o and name by reference, so both are declared before the command. It
  // reads name only when it runs, after parsing, which lets the failure text show the parsed flag
  // value.
  Command cmd("tool <thing>", "tool does things", [&](const std::vector<std::string>& pos) {
    o.runs.push_back(pos);
    // Status is spelled out so that both returns have one type, as the lambda's deduced return
    // type requires.
    if (!pos.empty() && pos[0] == "fail") return Status(Error{"it failed: " + name});
    return Status();
  });
  cmd.PersistentFlags().String(&name, "name", 'n', "x", "Name to use");
  cmd.PersistentFlags().Int64(&n, "count", 0, 0, "How many");
  File out(std::tmpfile()), err(std::tmpfile());
  o.status = cmd.Execute(args, out.get(), err.get());
  o.out = ReadAll(out.get());
  o.err = ReadAll(err.get());
  return o;
}

// Flags without a shorthand are indented to line up the long names. The default of name is shown,
// the zero default of count is not.
constexpr const char* kUsage =
    "Usage:\n"
    "  tool <thing> [flags]\n"
    "\n"
    "Flags:\n"
    "      --count int     How many\n"
    "  -h, --help          help for tool\n"
    "  -n, --name string   Name to use (default \"x\")\n";

TEST(Command, Help) {
  // The third case would fail if it ran, so status 0 shows that help wins over the run wherever it
  // stands among the arguments.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"fail", "--help", "-n", "y"}, {"--help=true"}}) {
    SCOPED_TRACE(args[0]);
    const Outcome o = ExecuteTool(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, std::string("tool does things\n\n") + kUsage);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.runs.empty());
  }
}

TEST(Command, FlagErrorsPrintTheUsageAndSkipTheRun) {
  struct Case {
    int line;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {__LINE__, {"--name"}, "flag needs an argument: --name"},
      {__LINE__, {"-n"}, "flag needs an argument: 'n' in -n"},
      {__LINE__, {"--bogus"}, "unknown flag: --bogus"},
      {__LINE__, {"-x"}, "unknown shorthand flag: 'x' in -x"},
      {__LINE__,
       {"--count=abc"},
       R"(invalid argument "abc" for "--count" flag: strconv.ParseInt: parsing "abc": invalid syntax)"},
      // The error comes first even when help is asked for too.
      {__LINE__, {"-h", "--bogus"}, "unknown flag: --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome o = ExecuteTool(c.args);
    EXPECT_EQ(o.status, 1);
    // The usage is followed by one more newline here, unlike in the help output.
    EXPECT_EQ(o.err, "Error: " + c.message + "\n" + kUsage + "\n");
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.runs.empty());
  }
}

TEST(Command, RunsWithThePositionalArguments) {
  // Flags may stand between positional arguments: "y" is taken as the value of --name, which
  // leaves "a" and "b" for the run.
  Outcome o = ExecuteTool({"a", "--name", "y", "b"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_EQ(o.runs, (std::vector<std::vector<std::string>>{{"a", "b"}}));

  // "-ny" is the shorthand with its value attached. A failed run prints its bare text, without the
  // "Error: " prefix or the usage.
  o = ExecuteTool({"fail", "-ny"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "it failed: y\n");
  EXPECT_EQ(o.out, "");
}

TEST(Command, ArgumentsAfterTheProgramName) {
  struct Case {
    int line;
    std::vector<const char*> argv;  // without the closing null pointer
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {__LINE__, {}, {}},  // started without even a name
      {__LINE__, {"tabrix"}, {}},
      {__LINE__, {"tabrix", "db", ""}, {"db", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<const char*> argv = c.argv;
    // The closing null keeps data() pointing at a real element even when the case is empty. The
    // count passed below leaves it out, as argc does.
    argv.push_back(nullptr);
    EXPECT_EQ(ArgumentsAfterName(static_cast<int>(c.argv.size()), argv.data()), c.want);
  }
}

}  // namespace
}  // namespace tabrix::cmd
