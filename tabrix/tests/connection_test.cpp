// Connection settings: their flags, the password file, and what Connect traces
// and hands to the database handle. Nothing here reaches a server.
#include "cmd/connection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "trace/context.h"
#include "trace/event.h"

namespace tabrix::cmd {
namespace {

// A temporary directory for password files, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs this writable string. If it
    // fails, path_ stays empty, which tests can check.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tabrix-connection-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload taking an error code is used so that a failed removal does not throw from the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  std::string write(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before its path is returned. Binary mode keeps line endings exactly as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A request context whose sink keeps the JSON line of every event.
RequestContext Recording(std::shared_ptr<std::vector<std::string>> lines) {
  // The sink holds its own share of the list, so the list lives as long as the sink does. An event
  // that cannot be marshalled still adds a line, so a comparison fails with the reason visible.
  return trace::InitializeContext(RequestContext(), [lines](const trace::Event& e) {
    Result<std::string> json = trace::Marshal(e);
    lines->push_back(json ? *json : "marshal error: " + json.error().text);
  });
}

// Settings as the flags leave them, after parsing args.
ConnectionArgs Parsed(const std::vector<std::string>& args) {
  ConnectionArgs a;
  Command cmd("tabrix <database>", "d", [](const std::vector<std::string>&) { return Status(); });
  a.Flags(cmd);
  // Parses the flags directly instead of executing the command, so the run function is not called.
  auto positional = cmd.PersistentFlags().Parse(args);
  // The error text is evaluated only when the check fails, so it is not read from a successful
  // result.
  EXPECT_TRUE(positional.ok()) << positional.error().text;
  return a;
}

TEST(ConnectionArgs, FlagsAndTheirHelp) {
  ConnectionArgs a;
  Command cmd("tabrix <database>", "d", [](const std::vector<std::string>&) { return Status(); });
  a.Flags(cmd);
  // Help texts start at column 31, after the longest left part (--password-file).
  EXPECT_EQ(cmd.PersistentFlags().Usages(),
            "  -h, --help                   help for tabrix\n"
            "  -H, --host string            Host to connect to (default \"localhost\")\n"
            "  -P, --password string        Password to connect with\n"
            "      --password-file string   File to read password from\n"
            "  -p, --port int               Port to connect to (default 3306)\n"
            "  -u, --user string            Username to connect with (default \"root\")\n");

  ConnectionArgs d = Parsed({});
  EXPECT_EQ(d.Host, "localhost");
  EXPECT_EQ(d.User, "root");
  EXPECT_EQ(d.Password, "");
  EXPECT_EQ(d.Port, 3306);
  EXPECT_EQ(d.PasswordFile, "");
  // None of the flags listed above sets a timeout, so it stays unset after parsing.
  EXPECT_FALSE(d.Timeout);

  // The same settings in short and long form, with long values given both after "=" and as a
  // separate argument.
  ConnectionArgs s = Parsed({"-H", "db1", "-u", "ops", "-P", "pw", "-p", "3307"});
  ConnectionArgs l = Parsed({"--host=db1", "--user=ops", "--password", "pw", "--port=3307"});
  for (const ConnectionArgs* x : {&s, &l}) {
    EXPECT_EQ(x->Host, "db1");
    EXPECT_EQ(x->User, "ops");
    EXPECT_EQ(x->Password, "pw");
    EXPECT_EQ(x->Port, 3307);
  }
  EXPECT_EQ(Parsed({"--password-file", "/run/pw"}).PasswordFile, "/run/pw");
}

TEST(ConnectionArgs, PasswordFromFlagOrFile) {
  TempDir dir;
  // With an empty path the files below would be written directly under the root directory, so the
  // test stops here.
  ASSERT_FALSE(dir.path().empty());
  const std::string missing = dir.path() + "/missing";
  struct Case {
    int line;
    std::string password;  // --password
    std::string file;      // content of --password-file; "" with fileName "" means none
    std::string fileName;
    std::string want;  // the password, or the error text
  };
  const Case cases[] = {
      {__LINE__, "pw", "", "", "pw"},
      {__LINE__, "", "secret\n", "one", "secret"},           // one newline stripped
      {__LINE__, "", "secret\n\n", "two", "secret\n"},       // two keep one
      {__LINE__, "", "secret\r\n", "crlf", "secret\r"},      // CRLF keeps the CR
      {__LINE__, "", " secret \t", "spaces", " secret \t"},  // nothing else trimmed
      {__LINE__, "", "", "empty", ""},                       // empty file
      {__LINE__, "", "\n", "newline", ""},                   // only a newline
      {__LINE__, "pw", "secret\n", "both", "Cannot pass both password and password file arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ConnectionArgs a = Parsed({});
    a.Password = c.password;
    // The file name decides whether a file is used, not its content: the "empty" case passes a
    // real file of zero bytes, while the first case passes none.
    if (!c.fileName.empty()) a.PasswordFile = dir.write(c.fileName, c.file);
    Result<std::string> got = resolvePassword(a);
    // One column serves both outcomes: the password on success, the error text on failure.
    EXPECT_EQ(got ? *got : got.error().text, c.want);
  }

  struct FileCase {
    int line;
    std::string path, want;
  };
  // The two cases fail at different steps, as the texts show: a missing path fails to open, while
  // a directory fails only when it is read.
  const FileCase fileCases[] = {
      {__LINE__, missing, "open " + missing + ": no such file or directory"},
      {__LINE__, dir.path(), "read " + dir.path() + ": is a directory"},
  };
  for (const FileCase& c : fileCases) {
    SCOPED_TRACE(c.line);
    ConnectionArgs a = Parsed({"--password-file", c.path});
    Result<std::string> got = resolvePassword(a);
    // Stops before error() is read from a result that might hold a password.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.want);
  }
}

TEST(ConnectionArgs, ConnectTracesFirstThenOpensWithoutConnecting) {
  TempDir dir;
  const std::string pwFile = dir.write("pw", "from-file\n");
  const std::string missing = dir.path() + "/missing";
  // The client takes C strings: a NUL would silently cut the password short.
  const std::string nulFile = dir.write("nul", std::string("nul\0byte", 8));
  struct Case {
    int line;
    std::vector<std::string> args;
    std::optional<std::chrono::nanoseconds> timeout;
    std::string event;     // the one JSON line traced
    std::string password;  // handed to the handle, or the error text
  };
  // Each event carries the password file's path but not the password: "hunter2" appears in none of
  // them. The second case also shows "<", ">" and "&" escaped, and 1500 ms written as 1500000000
  // ns. In the third, "--password=" counts as no password, so it does not conflict with the file.
  // The last three fail after tracing, so their event is still expected.
  const Case cases[] = {
      {__LINE__,
       {},
       std::nullopt,
       R"({"type":"database-connecting","data":{"Host":"localhost","User":"root","Port":3306,"PasswordFile":"","Timeout":null},"context":null})",
       ""},
      {__LINE__,
       {"-P", "hunter2", "-H", "a<b>&c", "-p", "98597"},
       std::chrono::milliseconds(1500),
       R"({"type":"database-connecting","data":{"Host":"a\u003cb\u003e\u0026c","User":"root","Port":98597,"PasswordFile":"","Timeout":1500000000},"context":null})",
       "hunter2"},
      {__LINE__,
       {"--password-file", pwFile, "-p", "0", "--password="},
       std::nullopt,
       R"({"type":"database-connecting","data":{"Host":"localhost","User":"root","Port":0,"PasswordFile":")" +
           pwFile + R"(","Timeout":null},"context":null})",
       "from-file"},
      {__LINE__,
       {"--password-file", missing},
       std::nullopt,
       R"({"type":"database-connecting","data":{"Host":"localhost","User":"root","Port":3306,"PasswordFile":")" +
           missing + R"(","Timeout":null},"context":null})",
       "open " + missing + ": no such file or directory"},
      {__LINE__,
       {"--password-file", pwFile, "-P", "hunter2"},
       std::nullopt,
       R"({"type":"database-connecting","data":{"Host":"localhost","User":"root","Port":3306,"PasswordFile":")" +
           pwFile + R"(","Timeout":null},"context":null})",
       "Cannot pass both password and password file arguments"},
      {__LINE__,
       {"--password-file", nulFile},
       std::nullopt,
       R"({"type":"database-connecting","data":{"Host":"localhost","User":"root","Port":3306,"PasswordFile":")" +
           nulFile + R"(","Timeout":null},"context":null})",
       "The password holds a NUL byte, which the client cannot send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ConnectionArgs a = Parsed(c.args);
    // Set on the struct directly, since parsing leaves it empty.
    a.Timeout = c.timeout;
    // A new list for each case, so the comparison below also proves that Connect traced exactly
    // one event.
    auto lines = std::make_shared<std::vector<std::string>>();
    Result<db::Database> db = a.Connect(Recording(lines));
    EXPECT_EQ(*lines, std::vector<std::string>{c.event});
    EXPECT_EQ(db ? db->Settings().password : db.error().text, c.password);
    // The failing cases yield no handle to inspect; for them the error text above is the whole
    // check.
    if (db) {
      EXPECT_EQ(db->Settings().host, a.Host);
      // Port 98597 must arrive unchanged; cut to 16 bits it would be 33061.
      EXPECT_EQ(db->Settings().port, a.Port);
      // No case passes a user flag, so the default is expected throughout.
      EXPECT_EQ(db->Settings().user, "root");
      EXPECT_EQ(db->Settings().connectTimeout, c.timeout);
    }
  }
}

// A failed set-up of the client library is reported as what it is, the error
// that Connect, and so the run, ends with.
TEST(ConnectionArgs, ClientLibrarySetUpResult) {
  EXPECT_TRUE(db::libraryInitialised(0).ok());
  // Values on both sides of zero, so that a check for only positive or only negative results would
  // not pass.
  for (int result : {1, -1}) {
    Status s = db::libraryInitialised(result);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, "The database client library could not be initialised");
  }
}

}  // namespace
}  // namespace tabrix::cmd
