// The built tabrix binary: version and help output, argument and flag errors,
// and exit statuses, for the runs that need no server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/version.h"

extern char** environ;

namespace tabrix {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the binary with args, collecting both outputs; kills it after 10 s.
Outcome RunTabrix(const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  std::vector<std::string> argvStore{TABRIX_BIN};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, TABRIX_BIN, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  Outcome o;
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << rc;
    close(outPipe[0]);
    close(errPipe[0]);
    return o;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "tabrix did not finish in time";
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return o;
}

std::string Help() {
  return RunTabrix({"--help"}).out;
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

  const Outcome o = RunTabrix({"-h"});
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
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome o = RunTabrix(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, version);
    EXPECT_EQ(o.err, "");
  }
}

TEST(Tabrix, HelpWinsOverVersion) {
  const std::string help = Help();
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-h", "--version"}, {"--version", "db", "-h"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome o = RunTabrix(args);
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
    const Outcome o = RunTabrix(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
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
    const Outcome o = RunTabrix(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: " + c.message + "\n" + usage + "\n");
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace tabrix
