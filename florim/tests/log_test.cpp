// The logger: line forms, level and format settings, and a real Logger writing to
// pipes, a pseudo-terminal, a stream that plays the journal's and a datagram socket
// that plays the system logger.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/journal_stream.h"
#include "log/log_config.h"
#include "log/log_line.h"
#include "log/logger.h"
#include "syslog_listener.h"

namespace florim::log {
namespace {

using ::testing::MatchesRegex;

// Both ends of a pipe; reads are bounded in time.
struct Pipe {
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of programs started by exec. A copy of the write end left open
    // there would keep drain() from ever seeing the end of the stream.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    ::close(r);
    // w is -1 once a test has closed the write end itself. Closing the old number a second time
    // could hit a descriptor opened since then.
    if (w >= 0) ::close(w);
  }
  // Everything available within `timeoutMs` of the last byte.
  std::string drain(int timeoutMs = 200) {
    // Polls and reads in turn, and the timeout starts afresh with every round. While the write end
    // stays open, a call therefore costs one full timeout after the last byte, which is why tests
    // that loop pass a short one.
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{r, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) != 1) break;
      ssize_t n = ::read(r, buf, sizeof buf);
      // poll reports a hang-up as ready although only POLLIN was asked for. The read then returns
      // 0, so a closed and emptied pipe ends the loop without waiting for the timeout.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int r = -1, w = -1;
};

TEST(LogLine, Forms) {
  Record r{"2024-05-01T12:00:00+02:00", Level::warning, "disk <full> & \"hot\"", "florim.cpp:42"};
  EXPECT_EQ(textLine(r),
            "time=\"2024-05-01T12:00:00+02:00\" level=warning msg=\"disk <full> & \\\"hot\\\"\" "
            "source=\"florim.cpp:42\"\n");
  EXPECT_EQ(jsonLine(r),
            "{\"level\":\"warning\",\"msg\":\"disk \\u003cfull\\u003e \\u0026 \\\"hot\\\"\","
            "\"source\":\"florim.cpp:42\",\"time\":\"2024-05-01T12:00:00+02:00\"}\n");
  // The message is 19 characters wide and is filled up to 44, so 25 spaces follow it, then two
  // more before the source. Its quotes stay unescaped, the 7 is padded to four digits, and the
  // record's time does not appear.
  EXPECT_EQ(terminalLine(r, 7), "\x1b[33mWARN\x1b[0m[0007] disk <full> & \"hot\"" +
                                    std::string(44 - 19, ' ') +
                                    "  \x1b[33msource\x1b[0m=\"florim.cpp:42\"\n");
}

// An empty message drops the msg field from the text form but stays as an empty string in the JSON
// form.
TEST(LogLine, EmptyMessageAndBareMessage) {
  Record empty{"2024-05-01T10:00:00Z", Level::info, "", "a.cpp:1"};
  EXPECT_EQ(textLine(empty), "time=\"2024-05-01T10:00:00Z\" level=info source=\"a.cpp:1\"\n");
  EXPECT_EQ(jsonLine(empty),
            "{\"level\":\"info\",\"msg\":\"\",\"source\":\"a.cpp:1\",\"time\":\"2024-05-01T10:00:"
            "00Z\"}\n");
  // A time without a colon needs no quotes, so the quoting depends on the value and not on the
  // field.
  Record bare{"t", Level::debug, "Flushing", "a.cpp:1"};
  EXPECT_EQ(textLine(bare), "time=t level=debug msg=Flushing source=\"a.cpp:1\"\n");
}

// The tag is the first four letters of the level in capitals, and its colour is used again for the
// source key. A counter of 12345 is wider than the four-digit field and is printed whole.
TEST(LogLine, TerminalTagsColoursAndPadding) {
  struct Case {
    int line;
    Level level;
    std::string_view tag;
    int colour;
  };
  const Case cases[] = {
      {__LINE__, Level::panic, "PANI", 31}, {__LINE__, Level::fatal, "FATA", 31},
      {__LINE__, Level::error, "ERRO", 31}, {__LINE__, Level::warning, "WARN", 33},
      {__LINE__, Level::info, "INFO", 36},  {__LINE__, Level::debug, "DEBU", 37},
      {__LINE__, Level::trace, "TRAC", 37},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Record r{"t", c.level, "m", "x.cpp:3"};
    std::string col = "\x1b[" + std::to_string(c.colour) + "m";
    EXPECT_EQ(terminalLine(r, 12345), col + std::string(c.tag) + "\x1b[0m[12345] m" +
                                          std::string(43, ' ') + "  " + col +
                                          "source\x1b[0m=\"x.cpp:3\"\n");
  }
  // Padding counts characters, not bytes; a long message is not cut.
  Record wide{"t", Level::info, "\xc3\xa9", "x.cpp:3"};
  // The message starts at byte 20: 5 for the colour, 4 for INFO, 4 for the colour reset, 6 for
  // [0000] and 1 for the space. The two-byte letter counts as one column, so 43 spaces follow and
  // not 42.
  EXPECT_EQ(terminalLine(wide, 0).find("\xc3\xa9" + std::string(43, ' ') + "  \x1b"), 20u);
  std::string longMsg(60, 'x');
  // At 60 characters the message is past the 44 columns, so no padding is added and just the two
  // separating spaces remain.
  Record longer{"t", Level::info, longMsg, "x.cpp:3"};
  EXPECT_NE(terminalLine(longer, 0).find(longMsg + "  \x1b[36msource"), std::string::npos);
}

TEST(LogLine, Rfc3339LocalTime) {
  struct Case {
    int line;
    const char* tz;
    std::time_t t;
    std::string_view want;
  };
  // POSIX zone strings count westwards, so their sign is the reverse of the printed one: XST-5:30
  // gives +05:30, and XST8 gives -08:00, which moves midnight UTC back to 16:00 on the day before.
  // An offset of zero is printed as Z.
  const Case cases[] = {
      {__LINE__, "UTC0", 1714521600, "2024-05-01T00:00:00Z"},
      {__LINE__, "XST-5:30", 1714521600, "2024-05-01T05:30:00+05:30"},
      {__LINE__, "XST8", 1714521600, "2024-04-30T16:00:00-08:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(rfc3339(c.t), c.want);
  }
}

TEST(LogLine, SourceIsBaseNameAndLine) {
  // The expected line number is taken from the same location object, so the test holds when code
  // above it moves.
  auto here = std::source_location::current();
  EXPECT_EQ(sourceText(here), "log_test.cpp:" + std::to_string(here.line()));
}

// Names are accepted in lower, upper and mixed case, and warn is a second spelling of warning.
TEST(LogConfig, Levels) {
  struct Case {
    int line;
    std::string_view in;
    Level want;
  };
  const Case cases[] = {
      {__LINE__, "panic", Level::panic},     {__LINE__, "FATAL", Level::fatal},
      {__LINE__, "Error", Level::error},     {__LINE__, "warn", Level::warning},
      {__LINE__, "WARNING", Level::warning}, {__LINE__, "info", Level::info},
      {__LINE__, "DEBUG", Level::debug},     {__LINE__, "trace", Level::trace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseLevel(c.in);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(LogConfig, Formats) {
  struct Case {
    int line;
    std::string_view level, format;
    Target target;
    bool json;
    std::string_view appName;
    int local;
  };
  // Pins down the defaults as well: without a json parameter the form is text, and outputs other
  // than syslog leave appName empty and local at 0. The scheme may be in capitals, the parameters
  // may come in either order, and %20 in appname is decoded to a space.
  const Case cases[] = {
      {__LINE__, "info", "logger:stderr", Target::standardError, false, "", 0},
      {__LINE__, "info", "logger:stdout?json=true", Target::standardOutput, true, "", 0},
      {__LINE__, "info", "LOGGER:stderr?json=false", Target::standardError, false, "", 0},
      {__LINE__, "info", "logger:syslog?appname=bob&local=7", Target::syslog, false, "bob", 7},
      {__LINE__, "info", "logger:syslog?local=0&appname=my%20app&json=true", Target::syslog, true,
       "my app", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseConfig(c.level, c.format);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(got->target, c.target);
    EXPECT_EQ(got->json, c.json);
    EXPECT_EQ(got->appName, c.appName);
    EXPECT_EQ(got->local, c.local);
  }
}

TEST(LogConfig, Errors) {
  struct Case {
    int line;
    std::string_view level, format, want;
  };
  // Where several things are wrong, the order of the checks shows: a bare logger:syslog lacks both
  // parameters, and appname is the one reported. An empty appname counts as missing. Unlike the
  // scheme, the output name is case-sensitive, and local=07 is refused although its number is in
  // range.
  const Case cases[] = {
      {__LINE__, "verbose", "logger:stderr", R"(invalid log level "verbose")"},
      {__LINE__, "", "logger:stderr", R"(invalid log level "")"},
      {__LINE__, "in\nfo", "logger:stderr", R"(invalid log level "in\nfo")"},
      {__LINE__, "info", "file:stderr", "invalid scheme file"},
      {__LINE__, "info", "stderr", "invalid scheme "},
      {__LINE__, "info", "logger:", R"(unsupported logger "")"},
      {__LINE__, "info", "logger:journal", R"(unsupported logger "journal")"},
      {__LINE__, "info", "logger:STDERR", R"(unsupported logger "STDERR")"},
      {__LINE__, "info", "logger:eventlog", "system does not support eventlog"},
      {__LINE__, "info", "logger:syslog", "missing appname parameter"},
      {__LINE__, "info", "logger:syslog?appname=", "missing appname parameter"},
      {__LINE__, "info", "logger:syslog?appname=bob", "missing local parameter"},
      {__LINE__, "info", "logger:syslog?appname=bob&local=8", "invalid local(8) for syslog"},
      {__LINE__, "info", "logger:syslog?appname=bob&local=07", "invalid local(07) for syslog"},
      {__LINE__, "info", "logger:syslog?appname=bob&local=x", "invalid local(x) for syslog"},
      {__LINE__, "info", "logger:stderr?json=%zz", R"(invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseConfig(c.level, c.format);
    // The error may be read just when there is no value, so a case that parses after all has to
    // stop the test here.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.want);
  }
}

// Accepts both Z and a numeric offset, so the tests that use it do not depend on the time zone in
// force. MatchesRegex compares the whole string, which is why callers add the newline themselves
// when they pass a complete line.
const std::string kTextLine =
    R"re(time="[0-9]{4}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9](Z|[-+][0-9][0-9]:[0-9][0-9])" level=[a-z]+ msg=.* source="log_test.cpp:[0-9]+")re";

TEST(Logger, FiltersByLevelAndWritesWholeLines) {
  Pipe out;
  // The arguments are the level, the output, the JSON switch and the error output. Both
  // descriptors are the same pipe here, so a complaint from the logger would land in the text
  // being checked.
  Logger logger(Level::info, out.w, false, out.w);
  EXPECT_TRUE(logger.enabled(Level::info));
  EXPECT_FALSE(logger.enabled(Level::debug));
  logger.write(Level::debug, "hidden", std::source_location::current());
  logger.write(Level::info, "shown", std::source_location::current());
  logger.write(Level::error, "also shown", std::source_location::current());
  std::string got = out.drain();
  EXPECT_EQ(got.find("hidden"), std::string::npos);
  // The space after shown is part of the check: it proves that the one-word message was written
  // without quotes.
  EXPECT_NE(got.find("level=info msg=shown "), std::string::npos);
  EXPECT_NE(got.find("level=error msg=\"also shown\" "), std::string::npos);

  // Output asked for by a flag of its own passes the filter, in the same form; a fatal
  // level through that way is only an error and the process goes on.
  logger.reset(Level::error, out.w, false);
  logger.writeUnfiltered(Level::debug, "asked for", std::source_location::current());
  logger.writeUnfiltered(Level::fatal, "not the end", std::source_location::current());
  got = out.drain();
  EXPECT_NE(got.find("level=debug msg=\"asked for\" "), std::string::npos) << got;
  EXPECT_NE(got.find("level=error msg=\"not the end\" "), std::string::npos) << got;

  logger.reset(Level::trace, out.w, true);
  logger.write(Level::trace, "t", std::source_location::current());
  EXPECT_THAT(
      out.drain(),
      MatchesRegex(R"(\{"level":"trace","msg":"t","source":"log_test.cpp:[0-9]+","time":"[^"]+"\})"
                   "\n"));
}

TEST(Logger, ThreadsNeverInterleave) {
  Pipe out;
  Logger logger(Level::info, out.w, false, out.w);
  std::string got;
  // The reader has to run before the writers start. They produce 800 lines of more than 300 bytes,
  // over 240,000 bytes in all, which is more than a Linux pipe holds by default (64 KiB), so
  // without a reader they would block for good.
  std::thread reader([&] { got = out.drain(2000); });
  std::vector<std::thread> writers;
  const std::string payload(300, 'x');
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run. The logger and the
    // payload are shared by reference and outlive the threads, which are joined below.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        logger.write(Level::info, "thread " + std::to_string(t) + " " + payload,
                     std::source_location::current());
      }
    });
  }
  // The write end may be closed only after the last writer is done. Closing it gives the reader
  // its end of file, so it returns at once instead of waiting out its 2000 ms.
  for (auto& w : writers) w.join();
  ::close(out.w);
  out.w = -1;
  reader.join();
  std::size_t lines = 0, start = 0;
  for (std::size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
    ASSERT_THAT(got.substr(start, nl - start), MatchesRegex(kTextLine));
    ++lines;
  }
  // start is one past the last newline, so equality with the size means that no partial line is
  // left at the end.
  EXPECT_EQ(start, got.size());
  EXPECT_EQ(lines, 800u);
}

TEST(Logger, TerminalFormOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The arguments are the same as for a pipe, so the logger has to find out from the descriptor
  // itself that it writes to a terminal.
  Logger logger(Level::info, slave, false, slave);
  logger.write(Level::info, "hello", std::source_location::current());
  char buf[512];
  pollfd p{master, POLLIN, 0};
  // Waiting with a limit first keeps the read below from blocking for ever if nothing was written.
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  // hello takes 5 of the 44 columns, which leaves the 39 spaces in the pattern. The last digit of
  // the counter is left open, so a slow start of up to 9 seconds still matches.
  std::string got(buf, static_cast<std::size_t>(n));
  // The terminal turns \n into \r\n on its way to the reader.
  EXPECT_THAT(got, MatchesRegex("\x1b\\[36mINFO\x1b\\[0m\\[000[0-9]\\] hello {39}  "
                                "\x1b\\[36msource\x1b\\[0m=\"log_test.cpp:[0-9]+\"\r\n"));
  ::close(master);
  ::close(slave);
}

TEST(Logger, FatalLineIsWrittenBeforeTheProcessEnds) {
  // The block runs in a child process whose standard error is captured, hence descriptor 2. The
  // text is matched after the child has exited, so a line still held in a buffer at exit would be
  // missing.
  EXPECT_EXIT(
      {
        Logger logger(Level::info, 2, false, 2);
        logger.writeFatal("hostname error boom", std::source_location::current());
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"hostname error boom\" source=");
  // A panic given to the ordinary write() ends the process with status 1 as well; writeFatal() is
  // not the only way out.
  EXPECT_EXIT(
      {
        Logger logger(Level::info, 2, false, 2);
        logger.write(Level::panic, "gone", std::source_location::current());
      },
      ::testing::ExitedWithCode(1), "level=panic msg=gone");
}

TEST(Logger, SendsToSyslogAndStillWritesTheOutput) {
  test::SyslogListener listener;
  ASSERT_TRUE(listener.ok());
  Pipe out, err;
  Logger logger(Level::info, out.w, false, err.w);
  // 16 + 3 is the facility local3. The writer is moved into the logger afterwards, so the local
  // variable must be assigned again before its next use.
  auto writer = SyslogWriter::connect(listener.path(), 16 + 3, "tagged");
  ASSERT_TRUE(writer.ok());
  logger.attachSyslog(std::move(*writer));

  logger.write(Level::error, "went wrong", std::source_location::current());
  auto sent = listener.receive();
  ASSERT_TRUE(sent);
  // local3 (19) * 8 + err (3) = 155
  EXPECT_THAT(
      *sent,
      MatchesRegex(
          R"(<155>[A-Z][a-z]{2} [ 0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] tagged\[[0-9]+\]: )" +
          kTextLine));
  EXPECT_NE(sent->find("level=error msg=\"went wrong\""), std::string::npos);
  EXPECT_NE(out.drain().find("level=error msg=\"went wrong\""), std::string::npos);

  logger.reset(Level::trace, out.w, true);
  writer = SyslogWriter::connect(listener.path(), 16 + 3, "tagged");
  ASSERT_TRUE(writer.ok());
  logger.attachSyslog(std::move(*writer));
  // The escaped < is expected both in the datagram and on the pipe, so the two carry the same JSON
  // text.
  logger.write(Level::trace, "x<y", std::source_location::current());
  sent = listener.receive();
  ASSERT_TRUE(sent);
  // trace goes out as notice (5): 157; JSON lines carry the @cee: cookie
  EXPECT_THAT(
      *sent,
      MatchesRegex(R"(<157>.* tagged\[[0-9]+\]: @cee:\{"level":"trace","msg":"x\\u003cy",.*\})"));
  EXPECT_NE(out.drain().find("\"msg\":\"x\\u003cy\""), std::string::npos);

  // With the system logger gone the failure is reported in place of the line.
  listener.stop();
  logger.write(Level::info, "dropped", std::source_location::current());
  // The error names connect and not send: after the failure the writer tried to reach the socket's
  // path again, and the path no longer exists. Both reports on the error output end in this text,
  // and the line itself must not appear on the normal output.
  std::string want = "connect " + listener.path() + ": No such file or directory";
  EXPECT_EQ(err.drain(), "syslogger: can't send log to syslog: " + want +
                             "\nFailed to obtain reader, " + want + "\n");
  EXPECT_EQ(out.drain(), "");
}

}  // namespace
}  // namespace florim::log

namespace florim::log {
namespace {

// Sets JOURNAL_STREAM for the scope, as systemd does for a service whose output goes to
// the journal, and takes it away again.
class JournalStream {
 public:
  explicit JournalStream(const std::string& value) { ::setenv("JOURNAL_STREAM", value.c_str(), 1); }
  // Names the stream behind `fd`.
  explicit JournalStream(int fd) : JournalStream(nameOf(fd)) {}
  ~JournalStream() { ::unsetenv("JOURNAL_STREAM"); }
  // A copy would unset the variable at its own end, while the first object still counts on it.
  JournalStream(const JournalStream&) = delete;
  JournalStream& operator=(const JournalStream&) = delete;

  // Builds the device:inode form that systemd uses in JOURNAL_STREAM. A pipe has an inode of its
  // own, so it can stand for the journal's stream.
  static std::string nameOf(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
};

TEST(JournalStream, EachLineCarriesItsLevelsPriority) {
  Pipe out, err;
  // The variable is set before the logger is made, so it is in force both during construction and
  // at every write.
  JournalStream journal(out.w);
  Logger logger(Level::debug, out.w, false, err.w);
  struct Case {
    Level level;
    std::string_view prefix;
  } cases[] = {
      {Level::error, "<3>"}, {Level::warning, "<4>"}, {Level::info, "<6>"}, {Level::debug, "<7>"}};
  for (const Case& c : cases) {
    logger.write(c.level, "a\nb", std::source_location::current());
    std::string got = out.drain(20);
    // The prefix leads the line, which is otherwise the same; a newline inside the
    // message is escaped, so one line is one journal entry.
    ASSERT_EQ(got.substr(0, 3), c.prefix) << got;
    EXPECT_THAT(got.substr(3), MatchesRegex(kTextLine + "\n")) << got;
  }
  // In JSON form the priority still comes first, outside the object, so a reader has to strip it
  // before parsing.
  logger.reset(Level::info, out.w, true);
  logger.write(Level::error, "j", std::source_location::current());
  EXPECT_THAT(out.drain(20), MatchesRegex(R"(<3>\{"level":"error","msg":"j",.*\}
)"));
  // The error output is not the journal's stream here: its reports stay unmarked.
  EXPECT_EQ(err.drain(20), "");
}

TEST(JournalStream, FatalLineIsCritical) {
  // The stream is named inside the block, because descriptor 2 must be looked up where it is
  // already the captured one. The ^ in the pattern proves that nothing comes before the priority.
  EXPECT_EXIT(
      {
        JournalStream journal(2);
        Logger logger(Level::info, 2, false, 2);
        logger.writeFatal("hostname error boom", std::source_location::current());
      },
      ::testing::ExitedWithCode(1), "^<2>time=.* level=fatal msg=\"hostname error boom\"");
}

// The match has to be exact and complete. For a name such as 14:305, the values tried include 14,
// 14:, :305, 14:305x, 14:305:1 and one with a leading space, and none of them may switch the
// marking on.
TEST(JournalStream, AnyOtherOutputIsUnchanged) {
  Pipe out, other;
  const std::string name = JournalStream::nameOf(out.w);
  const std::string device = name.substr(0, name.find(':'));
  struct Case {
    int line;
    std::string value;  // empty: unset
  } cases[] = {
      {__LINE__, ""},
      {__LINE__, JournalStream::nameOf(other.w)},
      {__LINE__, device},
      {__LINE__, device + ":"},
      {__LINE__, ":" + name.substr(name.find(':') + 1)},
      {__LINE__, name + "x"},
      {__LINE__, name + ":1"},
      {__LINE__, " " + name},
  };
  for (const Case& c : cases) {
    // The optional leaves the variable unset for the first case. It is destroyed at the end of
    // each round, so no value reaches the next case.
    std::optional<JournalStream> journal;
    if (!c.value.empty()) journal.emplace(c.value);
    Logger logger(Level::info, out.w, false, out.w);
    logger.write(Level::error, "plain", std::source_location::current());
    EXPECT_THAT(out.drain(20), MatchesRegex(kTextLine + "\n")) << "case at line " << c.line;
    writeAtPriority(out.w, SyslogSeverity::err, "florim: error: x, try --help\n");
    EXPECT_EQ(out.drain(20), "florim: error: x, try --help\n") << "case at line " << c.line;
  }
}

TEST(JournalStream, LinesOutsideTheLoggerAreMarkedToo) {
  // The priority is repeated for every line of the text, but the final newline does not open
  // another one, and empty text stays empty.
  EXPECT_EQ(withPriority(SyslogSeverity::err, "one\ntwo\n"), "<3>one\n<3>two\n");
  EXPECT_EQ(withPriority(SyslogSeverity::crit, "no newline"), "<2>no newline");
  EXPECT_EQ(withPriority(SyslogSeverity::info, ""), "");

  Pipe out;
  JournalStream journal(out.w);
  // No logger exists in this test, so writeAtPriority() has to recognise the journal's stream
  // without one.
  writeAtPriority(out.w, SyslogSeverity::err, "Delivery failed: t[0]@5(Broker: x)\n");
  EXPECT_EQ(out.drain(20), "<3>Delivery failed: t[0]@5(Broker: x)\n");
}

TEST(JournalStream, SyslogFailureReportIsAnError) {
  test::SyslogListener listener;
  ASSERT_TRUE(listener.ok());
  Pipe out, err;
  // Here the error output is the journal's stream and the normal output is not. Both report lines
  // are marked <3>, although the line that was lost had level info.
  JournalStream journal(err.w);
  Logger logger(Level::info, out.w, false, err.w);
  auto writer = SyslogWriter::connect(listener.path(), 16, "tagged");
  ASSERT_TRUE(writer.ok());
  logger.attachSyslog(std::move(*writer));
  listener.stop();
  logger.write(Level::info, "lost", std::source_location::current());
  EXPECT_THAT(err.drain(20), MatchesRegex("<3>syslogger: can't send log to syslog: .*\n"
                                        "<3>Failed to obtain reader, .*\n"));
  EXPECT_EQ(out.drain(20), "");
}

}  // namespace
}  // namespace florim::log
