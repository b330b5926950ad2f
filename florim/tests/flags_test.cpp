// The flag grammar and florim's flag table, parsed in-process.
#include "cli/flags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "build_info.h"
#include "settings.h"

namespace florim {
namespace {

using Args = std::vector<std::string>;

// Feeds argument lists to parseCommandLine and the flags helpers in-process and compares exact
// results, which pins down defaults, error wording and the order of the checks. parseCommandLine
// gives one of three outcomes: a Startup, a flags::Failure or a flags::Document. parsed() unwraps
// the first and fails the test on the others, while the error and document tests open the outcome
// themselves. Table rows carry their own __LINE__, which SCOPED_TRACE adds to a failure so that
// the row can be found. The secret tests work on real files below a TempDir.
TEST(ParseInteger, DecimalTextTruncatedTowardZero) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int line;
    std::string_view in;
    std::optional<int64_t> want;  // nullopt: a bad integer
  };
  // The exponent moves the decimal point before the fraction is cut: 12345e-2 is 123.45 and gives
  // 123, and 0.00001e5 gives 1. The range check applies to the cut value, so 9223372036854775807.9
  // still fits, and 922337203685477580.7e1 is exactly kMax. A zero stays zero under an exponent of
  // any size shown here, while 1e400 is a bad integer.
  const Case cases[] = {
      {__LINE__, "5", 5},
      {__LINE__, "+5", 5},
      {__LINE__, "-5", -5},
      {__LINE__, "2.7", 2},    // truncated, not rounded
      {__LINE__, "-2.7", -2},  // toward zero
      {__LINE__, ".5", 0},
      {__LINE__, "-.5", 0},
      {__LINE__, "5.", 5},
      {__LINE__, "1e2", 100},
      {__LINE__, "1E+2", 100},
      {__LINE__, "2.5e1", 25},
      {__LINE__, "12345e-2", 123},
      {__LINE__, "1e-400", 0},
      {__LINE__, "0e99999999999999999999", 0},
      {__LINE__, "007", 7},
      {__LINE__, "0.00001e5", 1},
      {__LINE__, "9223372036854775807", kMax},  // exact, not through a double
      {__LINE__, "-9223372036854775808", kMin},
      {__LINE__, "9223372036854775807.9", kMax},
      {__LINE__, "922337203685477580.7e1", kMax},
      {__LINE__, "9223372036854775808", std::nullopt},
      {__LINE__, "-9223372036854775809", std::nullopt},
      {__LINE__, "1e19", std::nullopt},
      {__LINE__, "1e400", std::nullopt},
      {__LINE__, "", std::nullopt},
      {__LINE__, "abc", std::nullopt},
      {__LINE__, " 5", std::nullopt},
      {__LINE__, "5 ", std::nullopt},
      {__LINE__, "0x10", std::nullopt},
      {__LINE__, "inf", std::nullopt},
      {__LINE__, "nan", std::nullopt},
      {__LINE__, "+", std::nullopt},
      {__LINE__, ".", std::nullopt},
      {__LINE__, "1e", std::nullopt},
      {__LINE__, "1e+", std::nullopt},
      {__LINE__, "e5", std::nullopt},
      {__LINE__, "1.2.3", std::nullopt},
      {__LINE__, "--5", std::nullopt},
      {__LINE__, "1_000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Compares optionals, so a rejected text and a parsed 0 are different results.
    EXPECT_EQ(flags::parseInteger(c.in), c.want);
  }
}

// An int64_t count of nanoseconds ends at about 9,223,372,036.85 seconds. So 9,223,372,036 whole
// seconds convert exactly, and one more second has to saturate instead of overflowing.
TEST(ScrapeInterval, ClampsWhatTheTimerCannotHold) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(scrapeInterval(60), std::chrono::seconds(60));
  EXPECT_EQ(scrapeInterval(0), nanoseconds(0));
  // Negative seconds pass through unchanged; only values outside the nanosecond range are clamped.
  EXPECT_EQ(scrapeInterval(-3), std::chrono::seconds(-3));
  EXPECT_EQ(scrapeInterval(9'223'372'036), std::chrono::seconds(9'223'372'036));
  // The expected value is nanoseconds::max() itself, since converting 9,223,372,037 seconds for
  // the comparison would overflow.
  EXPECT_EQ(scrapeInterval(9'223'372'037), nanoseconds::max());
  EXPECT_EQ(scrapeInterval(std::numeric_limits<int64_t>::max()), nanoseconds::max());
  EXPECT_EQ(scrapeInterval(std::numeric_limits<int64_t>::min()), nanoseconds::min());
}

// Passes a version and a revision but no branch, which is why the --version row in Documents
// expects an empty branch field.
const BuildInfo kInfo = buildInfo("1.2.3", "abc1234");

// Returns the Startup of a command line that is expected to parse. ADD_FAILURE is used because the
// ASSERT macros need a void function. After a failure the caller gets a default Startup and
// carries on, so its own expectations may fail as well; the message recorded here is the one to
// read first.
Startup parsed(const Args& args) {
  CommandLineOutcome out = parseCommandLine("florim", args, kInfo);
  if (auto* f = std::get_if<flags::Failure>(&out)) ADD_FAILURE() << f->message;
  if (std::holds_alternative<flags::Document>(out)) ADD_FAILURE() << "got a document";
  return std::holds_alternative<Startup>(out) ? std::get<Startup>(out) : Startup{};
}

// --org is given because it is required; every other setting checked here comes from the flag
// table. A changed default has to be changed here too.
TEST(CommandLine, Defaults) {
  Settings s = parsed({"--org=acme"}).settings;
  EXPECT_EQ(s.org, "acme");
  EXPECT_EQ(s.orgPass, "");
  EXPECT_EQ(s.kafkaBootstrap, "");
  EXPECT_EQ(s.kafkaUser, "pusher");
  EXPECT_EQ(s.kafkaPassword, "");
  EXPECT_EQ(s.kafkaProtocol, "sasl_ssl");
  EXPECT_EQ(s.saslMechanism, "SCRAM-SHA-512");
  EXPECT_EQ(s.kafkaCA, "/etc/tessel/push-ca");
  EXPECT_EQ(s.masterAggPort, "9104");
  EXPECT_EQ(s.childAggPort, "");
  EXPECT_EQ(s.leafPort, "");
  EXPECT_EQ(s.nodePort, "9100");
  EXPECT_FALSE(s.fluentd);
  EXPECT_EQ(s.fluentdPort, "24231");
  EXPECT_EQ(s.extraPorts, "");
  EXPECT_EQ(s.monitoredHost, "localhost");
  EXPECT_EQ(s.clusterId, "<cluster>");
  EXPECT_EQ(s.scrapePeriod, 60);
  EXPECT_EQ(s.scrapeMode, "cluster");
  EXPECT_EQ(s.scrapePath, "/metrics");
  EXPECT_EQ(s.scrapeClusterPath, "/cluster-metrics");
  EXPECT_EQ(s.scrapeSamplesPath, "/samples");
  EXPECT_EQ(s.customMetricsTopic, "");
  EXPECT_EQ(s.customSamplesTopic, "");
  EXPECT_EQ(s.kafkaDebug, "");
  EXPECT_EQ(s.shortenHost, 1);
  EXPECT_EQ(s.logLevel, "info");
  EXPECT_EQ(s.logFormat, "logger:stderr");
}

// Mixes the two ways to give a value, --flag=value and --flag value. In the second form the next
// word is taken whatever it looks like: --kafka.password takes "--org" as its value, so that word
// does not count as a second --org, and --short.hostname takes "-1e1", which is -10.
TEST(CommandLine, ValuesReachTheirSettings) {
  Startup st =
      parsed({"--org", "acme", "--org-secret=--kafka.password", "--kafka.password", "--org",
              "--scrape.period=2.7", "--short.hostname", "-1e1", "--scrape.fluentd",
              "--monitor.hosts= db1,,db2 ", "--cluster.name=", "--log.level=WARN",
              "--log.format=logger:stdout?json=true"});
  // Refers into st, which is kept whole because the parsed log configuration sits beside the
  // settings.
  const Settings& s = st.settings;
  EXPECT_EQ(s.org, "acme");
  EXPECT_EQ(s.orgPass, "--kafka.password");  // a value may look like a flag
  EXPECT_EQ(s.kafkaPassword, "--org");
  EXPECT_EQ(s.scrapePeriod, 2);
  EXPECT_EQ(s.shortenHost, -10);
  EXPECT_TRUE(s.fluentd);
  EXPECT_EQ(s.monitoredHost, " db1,,db2 ");  // no trimming
  // An explicit empty value replaces the default "<cluster>"; it does not mean "not given".
  EXPECT_EQ(s.clusterId, "");
  EXPECT_EQ(st.logConfig.level, log::Level::warning);
  EXPECT_EQ(st.logConfig.target, log::Target::standardOutput);
  EXPECT_TRUE(st.logConfig.json);

  // False is also the default, so what this line adds is that the --no- spelling is accepted.
  EXPECT_FALSE(parsed({"--org=a", "--no-scrape.fluentd"}).settings.fluentd);
}

// Two flag names write one setting. Giving both is not a repetition, because repeats are counted
// by name, and the value given last on the command line stays. The first two rows swap the order
// to show that neither name has priority.
TEST(CommandLine, AggregatorPortAliasLaterWins) {
  struct Case {
    int line;
    Args args;
    std::string want;
  };
  const Case cases[] = {
      {__LINE__, {"--org=a", "--tessel.ca.ports=9101", "--tessel.agg.ports=9102"}, "9102"},
      {__LINE__, {"--org=a", "--tessel.agg.ports=9102", "--tessel.ca.ports=9101"}, "9101"},
      {__LINE__, {"--org=a", "--tessel.ca.ports=9101"}, "9101"},
      {__LINE__, {"--org=a", "--tessel.agg.ports", "9102"}, "9102"},
      {__LINE__, {"--org=a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parsed(c.args).settings.childAggPort, c.want);
  }
}

TEST(CommandLine, Errors) {
  struct Case {
    int line;
    Args args;
    // The whole message, without the program name and the --help hint that flags::errorLine adds.
    std::string want;
  };
  // Positions count every word from 1, including flags and "--", so "x" after "--org=a" and "--"
  // is in position 3. Unknown flags are reported without their "=value", and a stray word only by
  // position, so "hunter2" appears in neither message. Short flags can be joined: in "-hx" the h
  // is known and the x is the error.
  const Case cases[] = {
      {__LINE__, {}, "required flag --org not provided"},
      {__LINE__, {"--bogus"}, "unknown long flag '--bogus'"},
      {__LINE__, {"--org=a", "--kafka.pasword=hunter2"}, "unknown long flag '--kafka.pasword'"},
      {__LINE__, {"--no-org=a"}, "unknown long flag '--no-org'"},
      {__LINE__, {"--no-help"}, "unknown long flag '--no-help'"},
      {__LINE__, {"-x"}, "unknown short flag '-x'"},
      {__LINE__, {"-hx"}, "unknown short flag '-x'"},
      {__LINE__, {"--org"}, "expected argument for flag '--org'"},
      {__LINE__, {"--org=a", "--kafka.password"}, "expected argument for flag '--kafka.password'"},
      {__LINE__, {"--org=a", "--org=b"}, "flag 'org' cannot be repeated"},
      {__LINE__,
       {"--org=a", "--scrape.fluentd", "--no-scrape.fluentd"},
       "flag 'scrape.fluentd' cannot be repeated"},
      {__LINE__,
       {"--org=a", "--tessel.ca.ports=1", "--tessel.ca.ports=2"},
       "flag 'tessel.ca.ports' cannot be repeated"},
      {__LINE__,
       {"--org=a", "--scrape.period=abc"},
       R"(bad integer "abc" for flag 'scrape.period')"},
      {__LINE__, {"--org=a", "--scrape.period="}, R"(bad integer "" for flag 'scrape.period')"},
      {__LINE__,
       {"--org=a", "--short.hostname", "x"},
       R"(bad integer "x" for flag 'short.hostname')"},
      {__LINE__, {"--org=a", "--scrape.fluentd=true"}, "flag '--scrape.fluentd' takes no value"},
      {__LINE__, {"--org=a", "hunter2"}, "unexpected argument in position 2"},
      {__LINE__, {"--org=a", "--", "x"}, "unexpected argument in position 3"},
      {__LINE__, {"--org=a", "--log.level=loud"}, R"(invalid log level "loud")"},
      {__LINE__, {"--org=a", "--log.format=file:/tmp/x"}, "invalid scheme file"},
      // Order of the checks: splitting, then values in order, then help, then required.
      {__LINE__, {"--help", "--bogus"}, "unknown long flag '--bogus'"},
      {__LINE__,
       {"--scrape.period=x", "--org=a", "--org=b"},
       R"(bad integer "x" for flag 'scrape.period')"},
      {__LINE__, {"--org=a", "--org=b", "--scrape.period=x"}, "flag 'org' cannot be repeated"},
      {__LINE__, {"--version", "--org=a", "--org=b"}, "flag 'org' cannot be repeated"},
      {__LINE__, {"--log.level=loud"}, "required flag --org not provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CommandLineOutcome out = parseCommandLine("florim", c.args, kInfo);
    // Must be an ASSERT: std::get on the next line throws when the outcome holds another type. A
    // failure here ends the test, so the later rows are not run.
    ASSERT_TRUE(std::holds_alternative<flags::Failure>(out));
    EXPECT_EQ(std::get<flags::Failure>(out).message, c.want);
  }
}

// A temporary directory with files in it, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place; path_ is copied from
    // it afterwards.
    char tmpl[] = "/tmp/florim-flags-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Not copyable, since each copy would remove the same directory when it is destroyed.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes the file anew, replacing one of the same name, and returns its full path.
  std::string file(const std::string& name, const std::string& content) const {
    const std::string path = path_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the content can be
    // read by the time the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Exactly one trailing "\n" is dropped and nothing else is trimmed: "hunter2\n\n" keeps one
// newline, a "\r" before the newline stays, and so do spaces. An empty file gives an empty secret,
// not an error.
TEST(CommandLine, SecretsFromFiles) {
  TempDir dir;
  struct Case {
    int line;
    std::string content;  // of the file named by the file flag
    std::string want;     // the secret
  };
  const Case cases[] = {
      {__LINE__, "hunter2\n", "hunter2"},
      {__LINE__, "hunter2", "hunter2"},
      {__LINE__, "hunter2\n\n", "hunter2\n"},  // one newline only
      {__LINE__, "hunter2\r\n", "hunter2\r"},
      {__LINE__, " two words \n", " two words "},
      {__LINE__, "\n", ""},
      {__LINE__, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The same path is rewritten for each row.
    const std::string path = dir.file("secret", c.content);
    // Each row goes through both file flags in turn, and the other secret must stay empty, which
    // would show up crossed settings.
    Settings s = parsed({"--org=a", "--org-secret-file", path}).settings;
    EXPECT_EQ(s.orgPass, c.want);
    EXPECT_EQ(s.orgPassFile, path);
    EXPECT_EQ(s.kafkaPassword, "");
    s = parsed({"--org=a", "--kafka.password-file=" + path}).settings;
    EXPECT_EQ(s.kafkaPassword, c.want);
    EXPECT_EQ(s.orgPass, "");
  }
  // A link to a regular file is read through.
  const std::string link = dir.path() + "/link";
  // The target is created while the arguments are evaluated, so it exists before the link does.
  std::filesystem::create_symlink(dir.file("target", "hunter2\n"), link);
  EXPECT_EQ(parsed({"--org=a", "--org-secret-file=" + link}).settings.orgPass, "hunter2");
  // Both at once, each from its own file.
  Settings s = parsed({"--org=a", "--kafka.password-file=" + dir.file("kafka", "k\n"),
                       "--org-secret-file=" + dir.file("org", "o\n")})
                   .settings;
  EXPECT_EQ(s.kafkaPassword, "k");
  EXPECT_EQ(s.orgPass, "o");
}

// Each message names the step that failed and the path. A directory can be opened but not read,
// hence "read" in its row where the others say "open".
TEST(CommandLine, SecretFileErrors) {
  TempDir dir;
  // A readable file, so the rows that use it fail for the reason under test and not because of the
  // file.
  const std::string secret = dir.file("secret", "hunter2\n");
  const std::string missing = dir.path() + "/missing";
  const std::string fifo = dir.path() + "/fifo";
  // Opening a FIFO for reading normally blocks until a writer comes, so a parser that simply
  // opened the path would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    int line;
    Args args;
    std::string want;
  };
  // The rows also fix the order of the checks. A missing file given together with --kafka.password
  // reports the conflict, and a missing file without --org reports the required flag, so both
  // checks come before any file is opened.
  const Case cases[] = {
      {__LINE__,
       {"--org=a", "--org-secret-file=" + missing},
       "open " + missing + ": no such file or directory"},
      {__LINE__,
       {"--org=a", "--kafka.password-file", dir.path()},
       "read " + dir.path() + ": is a directory"},
      {__LINE__,
       {"--org=a", "--org-secret-file", missing + "/x"},
       "open " + missing + "/x: no such file or directory"},
      {__LINE__,
       {"--org=a", "--org-secret-file=" + secret + "/x"},
       "open " + secret + "/x: not a directory"},
      {__LINE__, {"--org=a", "--org-secret-file="}, "open : no such file or directory"},
      // Only a regular file holds a secret: a FIFO nobody writes would hold start-up.
      {__LINE__, {"--org=a", "--org-secret-file=" + fifo}, "open " + fifo + ": not a regular file"},
      {__LINE__,
       {"--org=a", "--kafka.password-file=/dev/zero"},
       "open /dev/zero: not a regular file"},
      {__LINE__, {"--org=a", "--org-secret-file=/dev/null"}, "open /dev/null: not a regular file"},
      // Given both ways, even empty: which one was meant is a guess.
      {__LINE__,
       {"--org=a", "--org-secret=s", "--org-secret-file=" + secret},
       "cannot pass both --org-secret and --org-secret-file"},
      {__LINE__,
       {"--org=a", "--org-secret-file=" + secret, "--org-secret="},
       "cannot pass both --org-secret and --org-secret-file"},
      {__LINE__,
       {"--org=a", "--kafka.password-file=" + missing, "--kafka.password", "k"},
       "cannot pass both --kafka.password and --kafka.password-file"},
      {__LINE__,
       {"--org=a", "--org-secret-file=" + secret, "--org-secret-file=" + secret},
       "flag 'org-secret-file' cannot be repeated"},
      {__LINE__, {"--org-secret-file=" + missing}, "required flag --org not provided"},
      {__LINE__,
       {"--org=a", "--org-secret-file"},
       "expected argument for flag '--org-secret-file'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CommandLineOutcome out = parseCommandLine("florim", c.args, kInfo);
    // Checked before std::get, which would throw on another outcome.
    ASSERT_TRUE(std::holds_alternative<flags::Failure>(out));
    EXPECT_EQ(std::get<flags::Failure>(out).message, c.want);
  }
  // The documents come before the files are looked at.
  EXPECT_TRUE(std::holds_alternative<flags::Document>(
      parseCommandLine("florim", Args{"--help", "--org-secret-file=" + missing}, kInfo)));
}

// A document flag ends parsing with a text instead of a Startup, so --org is not required in these
// rows.
TEST(CommandLine, Documents) {
  struct Case {
    int line;
    Args args;
    bool toStdout;
    // Only the start is compared, which is enough to tell the documents apart.
    std::string_view starts;
  };
  // The words after --completion-bash are the line being completed, not flags to parse. That is
  // why "--bogus" is no error there and the answer completes the last word, "--scrape.p".
  const Case cases[] = {
      {__LINE__, {"--help"}, false, "usage: florim --org=ORG [<flags>]\n"},
      {__LINE__, {"-h", "--scrape.period=5"}, false, "usage: florim --org=ORG [<flags>]\n"},
      {__LINE__, {"--version"}, false, "florim, version 1.2.3 (branch: , revision: abc1234)\n"},
      {__LINE__, {"--version", "--help"}, false, "florim, version"},  // the first one given
      {__LINE__, {"--help-long"}, true, "usage: florim --org=ORG [<flags>]\n"},
      {__LINE__, {"--help-man"}, true, ".TH FLORIM 1 "},
      {__LINE__, {"--completion-script-bash"}, true, "# bash completion for florim\n"},
      {__LINE__, {"--completion-script-zsh"}, true, "#compdef florim\n"},
      {__LINE__, {"--completion-bash", "--bogus", "--scrape.p"}, true, "--scrape.period\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CommandLineOutcome out = parseCommandLine("florim", c.args, kInfo);
    ASSERT_TRUE(std::holds_alternative<flags::Document>(out));
    const auto& doc = std::get<flags::Document>(out);
    EXPECT_EQ(doc.toStdout, c.toStdout);
    // On a mismatch it prints at most the first 200 characters, as a document can be long.
    EXPECT_TRUE(doc.text.starts_with(c.starts)) << doc.text.substr(0, 200);
  }
}

TEST(Usage, ListsVisibleFlagsInRegistrationOrder) {
  std::string text = flags::usage(commandLine("florim", kInfo));
  const char* order[] = {"  -h, --help  ",
                         "--help-long",
                         "--help-man",
                         "--completion-script-bash",
                         "--completion-script-zsh",
                         "--org=ORG",
                         "--org-secret=",
                         "--node.exporter.port=",
                         "--[no-]scrape.fluentd",
                         "--extra.exporter.ports=",
                         "--monitor.hosts=",
                         "--cluster.name=",
                         "--scrape.period=",
                         "--scrape.mode=",
                         "--log.level=",
                         "--log.format=",
                         "--version"};
  // Each search starts where the last flag was found, so the entries must appear in this order. It
  // also keeps "--org=ORG" from matching the "usage:" line at the top, which contains the same
  // text.
  std::size_t at = 0;
  for (const char* flag : order) {
    SCOPED_TRACE(flag);
    std::size_t found = text.find(flag, at);
    ASSERT_NE(found, std::string::npos);
    at = found;
  }
  // Fragments of names, so that one entry such as "kafka." covers a whole group of hidden flags.
  for (const char* hidden : {"kafka.", "tessel.", "sasl.", "fluentd.exporter", "short.hostname",
                             "completion-bash ", "scrape.metrics-path", "scrape.samples-topic"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_NE(text.find("Show context-sensitive help (also try --help-long and --help-man).\n"),
            std::string::npos);
  // A numeric default is printed bare and a string default in quotes.
  EXPECT_NE(text.find("how often to scrape (default: 60)\n"), std::string::npos);
  EXPECT_NE(text.find("hosts to monitor (default: \"localhost\")\n"), std::string::npos);
  EXPECT_NE(text.find("Required org prefix (required)\n"), std::string::npos);

  for (const char* file : {"org-secret-file", "kafka.password-file"})
    EXPECT_EQ(text.find(file), std::string::npos) << file;

  std::string full = flags::longHelp(commandLine("florim", kInfo));
  // The heading divides the long help: flags hidden from the short usage are listed below it.
  const std::size_t advanced = full.find("\nAdvanced flags:\n");
  ASSERT_NE(advanced, std::string::npos);
  for (const char* file : {"--org-secret-file=FILE", "--kafka.password-file=FILE"}) {
    SCOPED_TRACE(file);
    const std::size_t at = full.find(file);
    // Needed beside the next check, because npos is larger than any position and would pass as
    // "after the heading".
    EXPECT_NE(at, std::string::npos);
    EXPECT_GT(at, advanced);
  }
  EXPECT_NE(full.find("File to read the org secret from, instead of --org-secret; one trailing "
                      "newline is dropped\n"),
            std::string::npos);
  const std::string man = flags::manPage(commandLine("florim", kInfo));
  const std::size_t manAdvanced = man.find(".SH ADVANCED OPTIONS\n");
  ASSERT_NE(manAdvanced, std::string::npos);
  // The page is roff source: hyphens are written \- and \f switches the font, with each backslash
  // doubled for C++. The dot in kafka.password is not escaped.
  EXPECT_GT(man.find("\\-\\-org\\-secret\\-file\\fR=\\fIFILE\\fR\nFile to read"), manAdvanced);
  EXPECT_GT(man.find("\\-\\-kafka.password\\-file\\fR=\\fIFILE\\fR\nFile to read"), manAdvanced);
  EXPECT_NE(full.find("--kafka.password=SECRET"), std::string::npos);
  EXPECT_NE(full.find("--tessel.ca.ports=PORTS"), std::string::npos);
  // The flag that the shell script calls stays out of the long help too, unlike the other hidden
  // flags.
  EXPECT_EQ(full.find("completion-bash "), std::string::npos);
}

// The manual page is what an operator reads first: every flag it lists says what it
// does, and it has the sections that the flags cannot tell.
TEST(ManPage, DescribesEveryFlagAndHasTheOperatorSections) {
  flags::Command c = commandLine("florim", kInfo);
  // Walks the flag table and not the page, so a newly registered flag without help text fails here
  // with no change to the test.
  for (const flags::Flag& f : c.flags) {
    if (f.action == flags::Action::completionBash) continue;  // not on the page
    EXPECT_FALSE(f.help.empty()) << f.name;
  }
  std::string page = flags::manPage(c);
  // The section search starts from this heading, so the operator sections must follow the advanced
  // options and keep the order listed.
  std::size_t at = page.find(".SH ADVANCED OPTIONS\n");
  ASSERT_NE(at, std::string::npos);
  for (const char* section : {".SH FILES\n", ".SH SIGNALS\n", ".SH EXIT STATUS\n",
                              ".SH ENVIRONMENT\n", ".SH EXAMPLES\n", ".SH SEE ALSO\n"}) {
    SCOPED_TRACE(section);
    std::size_t found = page.find(section, at);
    ASSERT_NE(found, std::string::npos);
    at = found;
  }
}

// The last word is the one being completed, and the words before it count as given. For
// "--scrape.mode node --scrape." the mode is used up, which leaves --scrape.fluentd and
// --scrape.period, in registration order.
TEST(Completions, OfferFlagsNotYetGiven) {
  flags::Command c = commandLine("florim", kInfo);
  struct Case {
    int line;
    Args words;
    std::string want;
  };
  // Nothing is offered where a value is due. --scrape.fluentd takes no value, so the word after it
  // is completed as a flag. "--org-secret" offers only itself, because --org-secret-file is
  // hidden.
  const Case cases[] = {
      {__LINE__, {"--sc"}, "--scrape.fluentd\n--scrape.period\n--scrape.mode\n"},
      {__LINE__, {"--scrape.period=5", "--scrape.m"}, "--scrape.mode\n"},
      {__LINE__, {"--scrape.mode", "node", "--scrape."}, "--scrape.fluentd\n--scrape.period\n"},
      {__LINE__, {"--org", ""}, ""},          // a value comes next
      {__LINE__, {"--log.format", "="}, ""},  // bash splits at '='
      {__LINE__, {"--log.format", "=", "log"}, ""},
      {__LINE__, {"--log.format=lo"}, ""},
      {__LINE__, {"--kafka."}, ""},  // hidden flags are not offered
      {__LINE__, {"--org-secret"}, "--org-secret\n"},
      {__LINE__, {"--scrape.fluentd", "--log.l"}, "--log.level\n"},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.line);
    EXPECT_EQ(flags::completions(c, c2.words), c2.want);
  }
}

// Masking has to pair flags with values as parsing does; looking for secret names in each word
// alone would hide the wrong words.
TEST(MaskValues, HidesSecretValuesAsTheParserReadsThem) {
  flags::Command c = commandLine("florim", kInfo);
  struct Case {
    int line;
    Args in, want;
  };
  // In the second row --kafka.password takes "--org-secret=x" as its value, so that whole word
  // becomes "*". In the fourth, "--org-secret" is the value of --org and stays readable. An empty
  // secret is masked as well, and a value runs from the first "=" to the end, so "a=b" leaves
  // nothing behind.
  const Case cases[] = {
      {__LINE__,
       {"--org=a", "--kafka.password=pw", "--org-secret", "s"},
       {"--org=a", "--kafka.password=*", "--org-secret", "*"}},
      {__LINE__,
       {"--kafka.password", "--org-secret=x", "--org-secret", "--kafka.password"},
       {"--kafka.password", "*", "--org-secret", "*"}},
      {__LINE__,
       {"--kafka.password=", "--org=org-secret"},
       {"--kafka.password=*", "--org=org-secret"}},
      {__LINE__,
       {"--org", "--org-secret", "--scrape.fluentd"},
       {"--org", "--org-secret", "--scrape.fluentd"}},
      {__LINE__, {"--kafka.password=a=b"}, {"--kafka.password=*"}},
  };
  // Flag names without the leading dashes, as they are registered.
  const std::string_view names[] = {"kafka.password", "org-secret"};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line);
    EXPECT_EQ(flags::maskValues(c, k.in, names, "*"), k.want);
  }
}

// The second argument is the fallback, used when the path is empty.
TEST(InvocationName, LastPathElement) {
  EXPECT_EQ(flags::invocationName("/usr/bin/florim", "x"), "florim");
  EXPECT_EQ(flags::invocationName("./pusher", "x"), "pusher");
  EXPECT_EQ(flags::invocationName("florim", "x"), "florim");
  EXPECT_EQ(flags::invocationName("", "florim"), "florim");
  // Adds the program name, the --help hint and the newline around a bare message such as those in
  // Errors.
  EXPECT_EQ(flags::errorLine("p", "bad"), "p: error: bad, try --help\n");
}

}  // namespace
}  // namespace florim
