// The florim binary: exit statuses, standard output and standard error of its
// command line, its documents, its start-up lines and its log targets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "build_info.h"
#include "child_process.h"
#include "syslog_listener.h"

namespace florim {
namespace {

using ::testing::HasSubstr;
using test::lineCount;
using ::testing::MatchesRegex;
using ::testing::Not;
using test::run;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

// The built program is started as a child process, and its exit status and both output streams are
// compared with what the command line should give. Runs that end by themselves, such as errors and
// documents, are checked whole. Runs that get as far as scraping are given a condition on their
// output and killed once it holds, so only their first lines are looked at. Tests that pass
// secrets also check that neither stream shows them.
const std::string kBin = FLORIM_BIN;

// Takes its list by value, so putting the program in front leaves the caller's arguments as they
// were.
Args florim(Args args) {
  args.insert(args.begin(), kBin);
  return args;
}

// The program names itself after the path it was started by, as the symlink test shows, so this
// text holds only while the file behind kBin is called florim.
std::string errorLine(const std::string& message) {
  return "florim: error: " + message + ", try --help\n";
}

TEST(Cli, CommandLineErrorsAndDocuments) {
  struct Case {
    int line;
    Args args;
    int status;
    std::string out, err;  // exact; out "*" means: any text
  };
  // Some rows settle which rule wins. An unknown flag is an error even after --help, yet
  // --completion-bash accepts it and lists the flags that begin with the last word, "--log.".
  // Giving a password together with a password file is refused for the clash, not for the file
  // that does not exist.
  const Case cases[] = {
      {__LINE__, {}, 1, "", errorLine("required flag --org not provided")},
      {__LINE__, {"--bogus"}, 1, "", errorLine("unknown long flag '--bogus'")},
      {__LINE__, {"--org=a", "--bogus=1"}, 1, "", errorLine("unknown long flag '--bogus'")},
      {__LINE__, {"--org"}, 1, "", errorLine("expected argument for flag '--org'")},
      {__LINE__, {"--org=a", "--org=b"}, 1, "", errorLine("flag 'org' cannot be repeated")},
      {__LINE__,
       {"--org=a", "--scrape.period", "abc"},
       1,
       "",
       errorLine(R"(bad integer "abc" for flag 'scrape.period')")},
      {__LINE__,
       {"--org=a", "--short.hostname=two"},
       1,
       "",
       errorLine(R"(bad integer "two" for flag 'short.hostname')")},
      {__LINE__, {"--org=a", "--log.level=loud"}, 1, "", errorLine(R"(invalid log level "loud")")},
      {__LINE__, {"--org=a", "--log.format=http://x"}, 1, "", errorLine("invalid scheme http")},
      {__LINE__,
       {"--org=a", "--log.format=logger:file"},
       1,
       "",
       errorLine(R"(unsupported logger "file")")},
      {__LINE__,
       {"--org=a", "--log.format=logger:eventlog"},
       1,
       "",
       errorLine("system does not support eventlog")},
      {__LINE__,
       {"--org=a", "--log.format=logger:syslog?local=1"},
       1,
       "",
       errorLine("missing appname parameter")},
      {__LINE__,
       {"--org=a", "--log.format=logger:syslog?appname=x"},
       1,
       "",
       errorLine("missing local parameter")},
      {__LINE__,
       {"--org=a", "--log.format=logger:syslog?appname=x&local=9"},
       1,
       "",
       errorLine("invalid local(9) for syslog")},
      {__LINE__,
       {"--org=a", "--org-secret-file=/nonexistent/florim-secret"},
       1,
       "",
       errorLine("open /nonexistent/florim-secret: no such file or directory")},
      {__LINE__,
       {"--org=a", "--kafka.password=x", "--kafka.password-file=/nonexistent/florim-secret"},
       1,
       "",
       errorLine("cannot pass both --kafka.password and --kafka.password-file")},
      {__LINE__, {"--help", "--bogus"}, 1, "", errorLine("unknown long flag '--bogus'")},
      {__LINE__, {"--completion-bash", "--bogus", "--log."}, 0, "--log.level\n--log.format\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = run(florim(c.args));
    // No condition is passed to run(), so a kill here would mean that florim was still running at
    // the 30 s limit instead of stopping at the error.
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Cli, VersionWithoutOrg) {
  auto r = run(florim({"--version"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // Version, revision and compiler are those the test itself was built with, so the test and the
  // binary have to come from the same build.
  EXPECT_EQ(r.err, std::string("florim, version ") + FLORIM_VERSION +
                       " (branch: , revision: " + FLORIM_REVISION +
                       ")\n"
                       "  build user:       \n"
                       "  build date:       \n"
                       "  compiler version: " +
                       toolchainVersion() + "\n");
}

TEST(Cli, HelpOnStandardErrorDocumentsOnStandardOutput) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    auto r = run(florim({flag}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith("usage: florim --org=ORG [<flags>]\n"));
    EXPECT_THAT(r.err, HasSubstr("--version"));
  }
  // These outputs are meant to be piped or sourced, so they have standard output to themselves and
  // standard error stays empty.
  for (const char* flag :
       {"--help-long", "--help-man", "--completion-script-bash", "--completion-script-zsh"}) {
    SCOPED_TRACE(flag);
    auto r = run(florim({flag}));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, InvocationNameThroughASymlink) {
  char tmpl[] = "/tmp/florim-link-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string link = dir + "/metrics-pusher";
  // The link stores the path as given. A relative kBin would be looked up from the new directory
  // and not be found.
  std::filesystem::create_symlink(kBin, link);
  auto r = run({link, "--bogus"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "metrics-pusher: error: unknown long flag '--bogus', try --help\n");
  r = run({link, "--help"});
  EXPECT_THAT(r.err, ::testing::StartsWith("usage: metrics-pusher --org=ORG [<flags>]\n"));
  r = run({link, "--completion-script-bash"});
  // The dash of the name becomes an underscore in the shell function, while the command being
  // completed keeps it.
  EXPECT_THAT(r.out,
              HasSubstr("complete -o default -F _metrics_pusher_complete 'metrics-pusher'\n"));
  // The checks above are EXPECTs, which do not leave the test, so the directory goes even when one
  // of them fails.
  std::filesystem::remove_all(dir);
}

TEST(Cli, ManPageRendersWithoutWarnings) {
  // The word after the script is $0 to the shell, which passes the path without quoting trouble.
  // The status is that of man, the last command of the pipe, and its warnings arrive on standard
  // error, which must therefore be empty. MANWIDTH fixes the width whatever the environment says.
  auto r = run({"sh", "-c", "\"$0\" --help-man | MANWIDTH=80 man --warnings -l -", kBin});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("NAME"));
  EXPECT_THAT(r.out, HasSubstr("--scrape.period=SECONDS"));
  EXPECT_THAT(r.out, HasSubstr("ADVANCED OPTIONS"));
}

TEST(Cli, CompletionScriptsLoadAndComplete) {
  // bash: load the script and run its completion function for a half-typed flag.
  auto r = run({"bash", "-c",
                "set -e; source <(\"$0\" --completion-script-bash); complete -p florim; "
                "COMP_WORDS=(\"$0\" --org x --scrape.p); COMP_CWORD=3; _florim_complete; "
                "printf '<%s>' \"${COMPREPLY[@]}\"",
                kBin});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The first line is what complete -p prints about the registration. COMP_CWORD=3 points at
  // "--scrape.p", counting the program as word 0, and printf puts brackets around each candidate,
  // so a second match would show as another <...>.
  EXPECT_EQ(r.out, "complete -o default -F _florim_complete florim\n<--scrape.period>");

  // With -f zsh skips the user's start-up files. compinit has to run before the script is sourced,
  // because it sets up the registration that the script uses and the _comps table read here; -D
  // keeps it from writing a dump file.
  r = run({"zsh", "-fc",
           "autoload -U compinit && compinit -u -D && source <(\"$0\" --completion-script-zsh) && "
           "print -r -- $_comps[florim]",
           kBin});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "_florim_complete\n");
}

// Start-up ends in the scrape cycle, which runs until it fails; the tests stop it
// once the lines they look at are out.
const Args kSecrets = {"hunter2", "sesame"};

// Looks at both streams, since the log target decides which of them would show a leak.
void expectNoSecrets(const test::RunResult& r) {
  for (const auto& s : kSecrets) {
    EXPECT_THAT(r.out, Not(HasSubstr(s)));
    EXPECT_THAT(r.err, Not(HasSubstr(s)));
  }
}

// The quotes are part of the pattern, so it fits after time= in a text line as well as after
// "time": in a JSON line.
const std::string kTime =
    R"re("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[-+][0-9]{2}:[0-9]{2})")re";

// Text after the last newline is dropped, because a killed child may leave a line half written:
// "a\nb" gives only "a". The number of entries thus equals lineCount(), on which the stop
// conditions rely.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(s.substr(start, nl - start));
  }
  return out;
}

TEST(Cli, StartUpLinesMaskSecretsAndResolveLocalhost) {
  // One secret is a word of its own and the other is joined to its flag by "=", so both ways of
  // writing a value are masked. Once four lines are out run() kills florim, which would give
  // status 128 + 9 = 137, so the status is not checked.
  auto r = run(florim({"--org=acme", "--kafka.password", "hunter2", "--org-secret=sesame",
                       "--monitor.hosts=localhost", "--log.level=DEBUG", "--scrape.period=2.7"}),
               [](const std::string&, const std::string& err) { return lineCount(err) >= 4; });
  expectNoSecrets(r);
  EXPECT_EQ(r.out, "");
  auto got = lines(r.err);
  // An ASSERT, because the indexing below needs four entries; florim may have ended early with
  // fewer.
  ASSERT_GE(got.size(), 4u) << r.err;
  const std::string src = R"re( source="startup.cpp:[0-9]+")re";
  EXPECT_THAT(
      got[0],
      MatchesRegex("time=" + kTime + R"re( level=info msg="Starting florim \(version=)re" +
                   FLORIM_VERSION + ", branch=, revision=" + FLORIM_REVISION + R"re(\)")re" + src));
  EXPECT_THAT(
      got[1],
      MatchesRegex(
          "time=" + kTime +
          R"re( level=info msg="Build context \(compiler=[a-z]+ [0-9.]+, user=, date=\)")re" +
          src));
  EXPECT_THAT(got[2], HasSubstr(" level=info msg=\"Arguments [--org=acme --kafka.password ******** "
                                "--org-secret=******** --monitor.hosts=localhost "
                                "--log.level=DEBUG --scrape.period=2.7]\" source="));
  // The zeroed array and the length of one less leave a terminating zero even if the name is cut
  // short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  // The match stops right after the host name and leaves open what follows it in the message.
  EXPECT_THAT(got[3], HasSubstr(std::string(" level=debug msg=\"Detected monitor.host ") + host));
}

TEST(Cli, JsonLinesOnStandardOutput) {
  // Waits for a fourth line although three are matched: with a lone localhost the "Detected
  // monitor.host" line comes fourth, so its absence below means something.
  auto r = run(florim({"--org=acme", "--kafka.password=hunter2", "--org-secret", "sesame",
                       "--monitor.hosts=localhost,db2", "--log.level=debug",
                       "--log.format=logger:stdout?json=true"}),
               [](const std::string& out, const std::string&) { return lineCount(out) >= 4; });
  expectNoSecrets(r);
  EXPECT_EQ(r.err, "");
  auto got = lines(r.out);
  ASSERT_GE(got.size(), 3u) << r.out;
  // Starts with the quote that closes the message, so each pattern below covers its line from
  // brace to brace.
  const std::string tail = R"re(","source":"startup.cpp:[0-9]+","time":)re" + kTime + "}";
  EXPECT_THAT(got[0], MatchesRegex(R"re(\{"level":"info","msg":"Starting florim .*)re" + tail));
  EXPECT_THAT(got[1], MatchesRegex(R"re(\{"level":"info","msg":"Build context .*)re" + tail));
  EXPECT_THAT(
      got[2],
      MatchesRegex(
          R"re(\{"level":"info","msg":"Arguments \[--org=acme --kafka.password=\*{8} --org-secret \*{8} --monitor.hosts=localhost,db2 --log.level=debug --log.format=logger:stdout\?json=true\])re" +
          tail));
  EXPECT_THAT(r.out, Not(HasSubstr("Detected monitor.host")));  // a list is left alone
}

// Under systemd the output is the journal's stream, named by JOURNAL_STREAM: each
// line, the command line's errors included, is led by its priority; any other output
// is left as it is.
TEST(Cli, PrioritiesOnTheJournalsStreamOnly) {
  struct Case {
    int line;
    // Found through /proc/$$/fd: inside $(...) the standard output of stat is the substitution's
    // own pipe, whereas $$ is still the outer shell. stat prints device:inode, the form
    // JOURNAL_STREAM has, and exec keeps the descriptors, so florim finds the same stream.
    std::string streamFd;  // the descriptor JOURNAL_STREAM names
    Args args;
    std::string wantOut, wantErr;  // regular expressions
  };
  const std::string start = "time=.* level=info msg=\"Starting florim .*";
  // Output and error are separate pipes, so naming one never fits the other. The error message
  // goes to descriptor 2: it gets <3>, the syslog level for errors, when 2 is named and nothing
  // when 1 is. Log lines at info level get <6> by the same rule.
  const Case cases[] = {
      {__LINE__, "2", {"--org=acme", "--log.level="}, "",
       "<3>florim: error: invalid log level \"\", try --help\n"},
      {__LINE__, "1", {"--org=acme", "--log.level="}, "",
       "florim: error: invalid log level \"\", try --help\n"},
      {__LINE__, "1", {"--org=acme", "--log.format=logger:stdout"}, "<6>" + start, ""},
      {__LINE__, "2", {"--org=acme", "--log.format=logger:stdout"}, start, ""},
      {__LINE__, "2", {"--org=acme"}, "", "<6>" + start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The shell names its own descriptor, as systemd names the stream it hands over.
    Args argv = {"/bin/sh", "-c",
                 "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/" + c.streamFd +
                     ") exec \"$0\" \"$@\"",
                 kBin};
    // kBin, the word after the script, is $0 there, and what is appended here becomes "$@".
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Adds up both streams, as the log goes to a different one from case to case. The two error
    // cases end on their own before this holds.
    auto r = run(argv, [](const std::string& out, const std::string& err) {
      return lineCount(out) + lineCount(err) >= 3;
    });
    // MatchesRegex has to fit the whole text, so a tail is added for the lines after the first. An
    // empty pattern gets no tail and thus demands an empty stream. The error patterns bring their
    // own final newline, which is why the tail for standard error may match nothing.
    EXPECT_THAT(r.out, MatchesRegex(c.wantOut + (c.wantOut.empty() ? "" : "\n(.*\n)*")));
    EXPECT_THAT(r.err, MatchesRegex(c.wantErr + (c.wantErr.empty() ? "" : "(\n.*)*")));
  }
}

// Secret files in a temporary directory, holding the secrets of kSecrets.
class SecretFiles {
 public:
  SecretFiles() {
    char tmpl[] = "/tmp/florim-secrets-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp";
    // Copied only now, because mkdtemp writes the name it chose over the X's in tmpl.
    dir_ = tmpl;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before florim is started.
    std::ofstream(kafka()) << kSecrets[0] << "\n";
    std::ofstream(org()) << kSecrets[1] << "\n";
  }
  ~SecretFiles() { std::filesystem::remove_all(dir_); }
  // A copy would delete the directory when it goes, while the other object still uses it.
  SecretFiles(const SecretFiles&) = delete;
  SecretFiles& operator=(const SecretFiles&) = delete;

  std::string kafka() const { return dir_ + "/kafka"; }
  std::string org() const { return dir_ + "/org"; }

 private:
  std::string dir_;
};

TEST(Cli, SecretsFromFilesNeverShow) {
  SecretFiles files;
  const struct {
    int line;
    std::string format;
    bool toStdout;
  } cases[] = {
      {__LINE__, "logger:stderr", false},
      {__LINE__, "logger:stdout?json=true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = run(florim({"--org=acme", "--kafka.password-file", files.kafka(),
                         "--org-secret-file=" + files.org(), "--log.level=debug",
                         "--log.format=" + c.format}),
                 [&](const std::string& out, const std::string& err) {
                   // Counts the stream the log was sent to; the other one would never reach four
                   // lines.
                   return lineCount(c.toStdout ? out : err) >= 4;
                 });
    expectNoSecrets(r);
    const std::string& logged = c.toStdout ? r.out : r.err;
    // The file paths are shown as given, for only what the files hold is secret.
    EXPECT_THAT(logged, HasSubstr("Arguments [--org=acme --kafka.password-file " + files.kafka() +
                                  " --org-secret-file=" + files.org() + " --log.level=debug"));
  }
}

// The point of the secret files: no other user can read the secret in /proc.
TEST(Cli, SecretsFromFilesStayOutOfTheCommandLine) {
  SecretFiles files;
  const std::string orgFlag = "--org-secret-file=" + files.org();
  // Needs a live child with a known pid, which run() does not offer. Standard error is merged into
  // standard output because readLine() reads nothing else, and the child is killed when the object
  // goes, also when an ASSERT leaves the test.
  auto child = test::ChildProcess::start(
      florim({"--org=acme", orgFlag, "--kafka.password-file", files.kafka(),
              "--kafka.bootstrap=127.0.0.1:9", "--kafka.protocol=plaintext",
              "--monitor.hosts=127.0.0.1", "--scrape.period=3600"}),
      test::ChildProcess::Stderr::toStdout);
  ASSERT_TRUE(child);
  std::string output;
  // The 10 s apply to each line, not to the whole loop. A timeout or the end of the output also
  // ends it, and the ASSERT below then fails.
  for (auto line = child->readLine(10s); line; line = child->readLine(10s)) {
    output += *line + "\n";
    if (line->find("Arguments [") != std::string::npos) break;
  }
  ASSERT_THAT(output, HasSubstr("Arguments [")) << output;
  std::ifstream in("/proc/" + std::to_string(child->pid()) + "/cmdline", std::ios::binary);
  // Reads through to the end of the file, zero bytes included: /proc ends every argument with one,
  // and the check below uses that to match the flag as a complete argument.
  const std::string cmdline{std::istreambuf_iterator<char>(in), {}};
  // Still running, and it is the process this test started.
  EXPECT_THAT(cmdline, HasSubstr(orgFlag + std::string(1, '\0')));
  EXPECT_THAT(cmdline, HasSubstr(files.kafka()));
  // Gathers what is logged after the arguments line as well. As florim goes on running, this takes
  // the full second.
  output += child->readAll(1s);
  for (const auto& secret : kSecrets) {
    EXPECT_THAT(cmdline, Not(HasSubstr(secret)));
    EXPECT_THAT(output, Not(HasSubstr(secret)));
  }
}

TEST(Cli, SyslogTargetWithoutASystemLogger) {
  if (std::filesystem::exists("/dev/log")) GTEST_SKIP() << "this machine has a system logger";
  auto r = run(florim({"--org=a", "--log.format=logger:syslog?appname=florim&local=1"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string why = "connect /dev/log: No such file or directory";
  auto got = lines(r.err);
  // The same cause is reported three times: a plain line, a log line at error level and the
  // command line's own error that ends the program.
  ASSERT_EQ(got.size(), 3u) << r.err;
  EXPECT_EQ(got[0], "error creating syslog formatter: " + why);
  EXPECT_THAT(got[1], MatchesRegex("time=" + kTime +
                                   " level=error msg=\"can't connect logger to syslog: " + why +
                                   R"re(" source="log.cpp:[0-9]+")re"));
  EXPECT_EQ(got[2], "florim: error: can't connect logger to syslog: " + why + ", try --help");
}

// In a private mount namespace a temporary directory holding the test's socket
// stands in for /dev, so florim finds its system logger at /dev/log.
TEST(Cli, SyslogTargetReachesTheSystemLogger) {
  test::SyslogListener listener;  // its socket is <dir>/log
  ASSERT_TRUE(listener.ok());
  // The bind mount is tried out in a namespace of its own, which vanishes with the command, so
  // nothing stays mounted. If unshare cannot be started at all the status is -1, which also skips
  // the test.
  if (::geteuid() != 0 ||
      run({"unshare", "-m", "mount", "--bind", listener.dir(), listener.dir()}).status != 0) {
    GTEST_SKIP() << "needs unshare -m and bind mounts";
  }
  // Here $0 is the listener's directory and "$@" is florim with its flags. The empty files are
  // mount points for the devices, which must be bound first, since the real ones are hidden once
  // the directory covers /dev. The last mount needs --rbind to carry those device mounts along; a
  // plain --bind would show the empty files.
  const char* script =
      "set -e; for n in null zero random urandom; do : > \"$0/$n\"; mount --bind \"/dev/$n\" "
      "\"$0/$n\"; done; mount --rbind \"$0\" /dev; exec \"$@\"";
  // unshare and sh each replace themselves by the next program, so the pid that run() kills is
  // florim's own.
  auto r = run({"unshare", "-m", "sh", "-c", script, listener.dir(), kBin, "--org=a",
                "--org-secret=sesame", "--log.format=logger:syslog?appname=pusher&local=3"},
               [](const std::string&, const std::string& err) { return lineCount(err) >= 3; });
  expectNoSecrets(r);
  EXPECT_EQ(lineCount(r.err) >= 3, true) << r.err;
  for (const char* want :
       {"Starting florim", "Build context", "Arguments [--org=a --org-secret=********"}) {
    SCOPED_TRACE(want);
    // Takes one message per turn, so the list above has to keep the order in which florim logs
    // them.
    auto sent = listener.receive();
    ASSERT_TRUE(sent);
    // local3 (19) * 8 + info (6) = 158, tagged with the appname and florim's pid
    EXPECT_THAT(
        *sent,
        MatchesRegex(
            R"re(<158>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} pusher\[[0-9]+\]: time=.* level=info msg=.*)re"));
    EXPECT_THAT(*sent, HasSubstr(want));
    EXPECT_THAT(r.err, HasSubstr(want));  // still written to standard error as well
  }
}

}  // namespace
}  // namespace florim
