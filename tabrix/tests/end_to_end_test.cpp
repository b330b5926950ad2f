// tabrix end to end: the built binary against the catalogue fixture server. The
// report, the trace lines, the statements the server received, and every way a
// run fails (status 2, the message alone on standard error, nothing on standard
// output).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fixture_server.h"
#include "tabrix_process.h"

namespace tabrix {
namespace {

using tabrix::testing::FixtureServer;
using tabrix::testing::RunTabrixBinary;
using tabrix::testing::TabrixRun;

// The catalogue queries as the server must receive them.
constexpr std::string_view kDatabaseList =
    "SELECT database_name, num_partitions\n\t\tFROM information_schema.distributed_databases";
// Executed's output is compared with these texts byte for byte, so their newlines and tabs are
// part of the expectation. Each ? stays in the text, and its value appears separately in the
// execute entry.
constexpr std::string_view kTableList =
    "SELECT table_name, distributed, storage_type, table_type\n\t\t\tFROM "
    "information_schema.tables WHERE table_schema = ?";
constexpr std::string_view kColumnList =
    "SELECT column_name, column_type, is_nullable\n\t\tFROM information_schema.columns WHERE\n"
    "\t\ttable_schema = ? AND\n\t\ttable_name = ?";
constexpr std::string_view kIndexList =
    "SELECT DISTINCT index_name, index_type\n\t\tFROM information_schema.statistics WHERE\n"
    "\t\ttable_schema = ? AND table_name = ?";
// Runs once per index with three bound values: schema, table and index name.
constexpr std::string_view kIndexColumns =
    "SELECT DISTINCT column_name, seq_in_index FROM information_schema.statistics\n"
    "\t\tWHERE table_schema = ? AND table_name = ? AND index_name = ?\n"
    "\t\tORDER BY seq_in_index ASC";

// A temporary directory for password files, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal. On failure path_ stays empty.
    char name[] = "/tmp/tabrix_e2e.XXXXXX";
    if (::mkdtemp(name)) path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    // An empty path means no directory was made, so there is nothing to remove. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  std::string write(const std::string& file, const std::string& content) const {
    const std::string p = path_ + "/" + file;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller hands its path to the binary.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Returns a running fixture server that the caller owns. ASSERT macros need a void function, so a
// failed start is recorded with ADD_FAILURE and then aborts the whole test program, since there is
// no server to return.
FixtureServer StartServer(std::vector<std::string> flags = {}) {
  auto server = FixtureServer::Start({.flags = std::move(flags)});
  if (!server.ok()) {
    ADD_FAILURE() << server.error().text;
    std::abort();
  }
  return std::move(*server);
}

// The flags that lead each command line in these tests. The address has to match the Host that
// ConnectingLine expects.
std::vector<std::string> Connection(const FixtureServer& server) {
  return {"-H", "127.0.0.1", "-p", std::to_string(server.port())};
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The first trace line of a run with verbosity 1. No test here passes a user or a timeout, so
// those fields are fixed. The password file path goes in without JSON escaping, so it must hold no
// quotes, backslashes or control characters.
std::string ConnectingLine(const FixtureServer& server, std::string_view passwordFile = "") {
  return "{\"type\":\"database-connecting\",\"data\":{\"Host\":\"127.0.0.1\",\"User\":\"root\","
         "\"Port\":" +
         std::to_string(server.port()) + ",\"PasswordFile\":\"" + std::string(passwordFile) +
         "\",\"Timeout\":null},\"context\":null}\n";
}

// Takes the name already escaped for JSON and inserts it as it stands.
std::string LoadedLine(std::string_view jsonName) {
  return "{\"type\":\"table-schema-loaded\",\"data\":{\"TableName\":\"" + std::string(jsonName) +
         "\"},\"context\":null}\n";
}

// The report cut into its per-table blocks; tables come in no fixed order.
std::multiset<std::string> Blocks(const std::string& report) {
  // A multiset, so a table reported twice does not pass for one reported once.
  std::multiset<std::string> blocks;
  for (size_t start = 0; start < report.size();) {
    const size_t next = report.find("\nTable: ", start);
    // The newline found belongs to the block before it, hence next + 1. For "Table: a\nTable: b\n"
    // the search finds 8, the first block is bytes 0 to 8, and the second starts at 9 and runs to
    // the end. The end is always past start, so the loop advances; an empty report gives no
    // blocks.
    const size_t end = next == std::string::npos ? report.size() : next + 1;
    blocks.insert(report.substr(start, end - start));
    start = end;
  }
  return blocks;
}

TEST(EndToEnd, ReportsEveryKindOfTableAndTracesEachLoadedOne) {
  FixtureServer server = StartServer();
  TempDir dir;
  // Other runs log in with -P tessel, so this one succeeds only if the trailing newline is not
  // taken as part of the password.
  const std::string passwordFile = dir.write("pw", "tessel\n");

  const TabrixRun retail = RunTabrixBinary(
      Join(Connection(server), {"--password-file", passwordFile, "--verbose", "1", "retail"}));
  EXPECT_EQ(retail.status, 0) << retail.err;
  // Views load nothing and trace nothing; events follow the table list's order.
  EXPECT_EQ(retail.err, ConnectingLine(server, passwordFile) + LoadedLine("orders") +
                            LoadedLine("customers") + LoadedLine("countries") +
                            LoadedLine("page_views") + LoadedLine("store_locations") +
                            LoadedLine(R"(line`items \u003c\u0026\u003e \"ärger\")"));
  // Names are printed between backticks without doubling the ones inside, unlike in the SQL
  // statements. Entries with an empty index name are the derived keys; they appear only for
  // ColumnStore tables and follow the listed indices.
  const std::multiset<std::string> wantRetail = {
      "Table: `retail`.`orders`\n"
      "\tStorage: ColumnStore\n"
      "\tDistribution: Partitioned\n"
      "\tColumns:\n"
      "\t\t`order_id` bigint(20)\n"
      "\t\t`customer_id` bigint(20)\n"
      "\t\t`store_id` int(11)\n"
      "\t\t`status` enum('new','paid','shipped','cancelled')\n"
      "\t\t`total_amount` decimal(18,2) NULL\n"
      "\t\t`currency` char(3)\n"
      "\t\t`created_at` datetime(6)\n"
      "\t\t`note` text NULL\n"
      "\tIndices:\n"
      "\t\t`orders_sort` SortKey (`created_at`, `order_id`)\n"
      "\t\t`idx_customer` ColumnstoreHash (`customer_id`)\n"
      "\t\t`` Shard (`order_id`)\n"
      "\t\t`` SortKey (`created_at`, `order_id`)\n",

      "Table: `retail`.`customers`\n"
      "\tStorage: RowStore\n"
      "\tDistribution: Partitioned\n"
      "\tColumns:\n"
      "\t\t`customer_id` bigint(20)\n"
      "\t\t`email` varchar(255)\n"
      "\t\t`full_name` varchar(200) NULL\n"
      "\t\t`country_code` char(2) NULL\n"
      "\t\t`signed_up_at` timestamp\n"
      "\tIndices:\n"
      "\t\t`PRIMARY` Ordered (`customer_id`)\n"
      "\t\t`idx_country_signup` Ordered (`country_code`, `signed_up_at`)\n"
      "\t\t`ix_email` Hash (`email`)\n",

      "Table: `retail`.`countries`\n"
      "\tStorage: RowStore\n"
      "\tDistribution: Reference\n"
      "\tColumns:\n"
      "\t\t`country_code` char(2)\n"
      "\t\t`name` varchar(100)\n"
      "\t\t`region` varchar(50) NULL\n"
      "\tIndices:\n"
      "\t\t`PRIMARY` Ordered (`country_code`)\n",

      // A listed shard key: no derived one; the derived sort key still comes last.
      "Table: `retail`.`page_views`\n"
      "\tStorage: ColumnStore\n"
      "\tDistribution: Partitioned\n"
      "\tColumns:\n"
      "\t\t`view_id` bigint(20)\n"
      "\t\t`session_id` binary(16)\n"
      "\t\t`customer_id` bigint(20) NULL\n"
      "\t\t`page_title` varchar(300) NULL\n"
      "\t\t`url` text\n"
      "\t\t`viewed_at` datetime(6)\n"
      "\tIndices:\n"
      "\t\t`__SHARDKEY` Shard (`session_id`)\n"
      "\t\t`views_sort` SortKey (`viewed_at`)\n"
      "\t\t`ft_title` FullText (`page_title`)\n"
      "\t\t`` SortKey (`viewed_at`)\n",

      // No shard key clause in the definition: a derived shard key without columns.
      "Table: `retail`.`store_locations`\n"
      "\tStorage: ColumnStore\n"
      "\tDistribution: Reference\n"
      "\tColumns:\n"
      "\t\t`store_id` int(11)\n"
      "\t\t`city` varchar(100)\n"
      "\t\t`country_code` char(2)\n"
      "\t\t`opened_on` date NULL\n"
      "\tIndices:\n"
      "\t\t`locations_sort` SortKey (`store_id`)\n"
      "\t\t`` Shard ()\n"
      "\t\t`` SortKey (`store_id`)\n",

      "Table: `retail`.`line`items <&> \"ärger\"`\n"
      "\tStorage: ColumnStore\n"
      "\tDistribution: Partitioned\n"
      "\tColumns:\n"
      "\t\t`line no` int(11)\n"
      "\t\t`prix €` decimal(10,2) NULL\n"
      "\t\t`tab\there` varchar(10) NULL\n"
      "\t\t``quoted`` varchar(20)\n"
      "\tIndices:\n"
      "\t\t`sort <&>` SortKey (`tab\there`)\n"
      "\t\t`by `quoted`` Ordered (``quoted``)\n"
      "\t\t`` Shard (`line no`)\n"
      "\t\t`` SortKey (`tab\there`)\n",
  };
  EXPECT_EQ(Blocks(retail.out), wantRetail);

  const TabrixRun odd =
      RunTabrixBinary(Join(Connection(server), {"-P", "tessel", "odd `db` <&> ø"}));
  EXPECT_EQ(odd.status, 0) << odd.err;
  // Without -v there is no connecting line and no loaded line either.
  EXPECT_EQ(odd.err, "");
  // This database reports a single table, so the output can be compared whole, with no need for
  // Blocks.
  EXPECT_EQ(odd.out,
            "Table: `odd `db` <&> ø`.`ünïcødé`\n"
            "\tStorage: RowStore\n"
            "\tDistribution: Reference\n"
            "\tColumns:\n"
            "\t\t`naïve` varchar(30)\n"
            "\t\t`\"dq\"` int(11) NULL\n"
            "\tIndices:\n"
            "\t\t`PRIMARY` Ordered (`naïve`)\n");

  // A lower-case "view" is a table, "yes" is not nullable, distributed 7 is
  // partitioned; an empty shard key list, a sort key of one empty name, and a
  // key list with spaces after its commas.
  const TabrixRun edge = RunTabrixBinary(Join(Connection(server), {"-P", "tessel", "edge_cases"}));
  EXPECT_EQ(edge.status, 0) << edge.err;
  EXPECT_EQ(edge.err, "");
  // SortKey (``) holds one column with an empty name, while SortKey () holds none. In spaced_keys
  // the shard columns after the first are expected with an extra leading backtick, because the
  // definition has spaces after its commas.
  const std::multiset<std::string> wantEdge = {
      "Table: `edge_cases`.`lower_view`\n"
      "\tStorage: ColumnStore\n"
      "\tDistribution: Partitioned\n"
      "\tColumns:\n"
      "\t\t`id` bigint(20)\n"
      "\t\t`label` varchar(10) NULL\n"
      "\tIndices:\n"
      "\t\t`sk` SortKey (`id`)\n"
      "\t\t`` Shard ()\n"
      "\t\t`` SortKey (``)\n",

      "Table: `edge_cases`.`spaced_keys`\n"
      "\tStorage: ColumnStore\n"
      "\tDistribution: Partitioned\n"
      "\tColumns:\n"
      "\t\t`a` int(11)\n"
      "\t\t`b` int(11)\n"
      "\t\t`c` int(11)\n"
      "\tIndices:\n"
      "\t\t`` Shard (`a`, ``b`, ``c`)\n"
      "\t\t`` SortKey ()\n",
  };
  EXPECT_EQ(Blocks(edge.out), wantEdge);

  // Selectable but not in the database list: nothing registered, nothing printed.
  const TabrixRun absent =
      RunTabrixBinary(Join(Connection(server), {"-P", "tessel", "-v", "1", "information_schema"}));
  // Selecting this database succeeds, so the run ends with status 0, unlike the unknown database
  // in RunFailures, which ends with status 2.
  EXPECT_EQ(absent.status, 0) << absent.err;
  EXPECT_EQ(absent.out, "");
  EXPECT_EQ(absent.err, ConnectingLine(server));
}

// The log's quoted text back as bytes.
std::string Unquote(std::string_view q) {
  std::string out;
  // Text without both quotes comes back marked instead of raising an error, so the comparison in
  // the test fails and shows it. The size check also stops a lone quote from counting as both the
  // opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return "<not quoted: " + std::string(q);
  q = q.substr(1, q.size() - 2);
  for (size_t i = 0; i < q.size(); ++i) {
    // A backslash that is the last character has nothing to escape and is kept.
    if (q[i] != '\\' || i + 1 == q.size()) {
      out += q[i];
      continue;
    }
    // Steps from the backslash to the escape letter; the loop's own increment then moves past that
    // letter.
    const char c = q[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '0':
        out += '\0';
        break;
      case 'x':
        // Exactly two hex digits follow the x: for \xc3 the substring is "c3", which becomes the
        // single byte 0xC3. Adding 2 leaves i on the last digit. std::stoi throws if no hex digit
        // follows.
        out += static_cast<char>(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// What the server was asked to run, in order: "query TEXT" for a statement sent
// as text, "execute TEXT PARAMETERS" for a prepared one with its bound values.
std::vector<std::string> Executed(const std::string& log) {
  std::vector<std::string> out;
  // Statement ids are unique only within one connection, so the key needs both parts.
  std::map<std::string, std::string> prepared;  // "conn stmt" -> text
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // Each entry starts with its connection, then a space. Without a space sp is npos, sp + 1
    // wraps to 0 and rest is the whole line, which matches none of the prefixes below since each
    // contains a space.
    const size_t sp = line.find(' ');
    const std::string conn = line.substr(0, sp);
    std::string_view rest = std::string_view(line).substr(sp + 1);
    if (rest.starts_with("query ")) {
      out.push_back("query " + Unquote(rest.substr(6)));
    } else if (rest.starts_with("prepare stmt=")) {
      // "prepare " and "execute " are both 8 characters long, so the search starts at "stmt=". In
      // prepare stmt=3 "SELECT ?" the space is found at 14, the key part is "stmt=3" and the
      // quoted text starts at 15. Preparing alone adds nothing to the result.
      const size_t q = rest.find(' ', 8);
      prepared[conn + " " + std::string(rest.substr(8, q - 8))] = Unquote(rest.substr(q + 1));
    } else if (rest.starts_with("execute stmt=")) {
      const size_t q = rest.find(' ', 8);
      // An id that was never prepared yields an empty text through operator[], which then fails
      // the comparison. The parameters are copied in the log's own notation, not unquoted.
      out.push_back("execute " + prepared[conn + " " + std::string(rest.substr(8, q - 8))] + " " +
                    std::string(rest.substr(q + 1)));
    }
  }
  return out;
}

// Query and Execute build expected entries in the form Executed returns, so the two must change
// together.
std::string Query(std::string_view text) {
  return "query " + std::string(text);
}
// The parameters are written as the log shows them: a bracketed list of quoted values, with a
// double quote inside a value preceded by a backslash.
std::string Execute(std::string_view text, std::string_view parameters) {
  return "execute " + std::string(text) + " " + std::string(parameters);
}

TEST(EndToEnd, NamesTravelAsBoundValuesOrQuotedIdentifiers) {
  FixtureServer server = StartServer();
  const TabrixRun odd =
      RunTabrixBinary(Join(Connection(server), {"-P", "tessel", "odd `db` <&> ø"}));
  ASSERT_EQ(odd.status, 0) << odd.err;
  // The full sequence for one row-store table with one index. The same name is sent unchanged when
  // bound, but with its inner backticks doubled where it is an identifier: `db` becomes ``db`` in
  // USE and SHOW CREATE TABLE.
  const std::vector<std::string> want = {
      Query("USE `odd ``db`` <&> ø`"),
      Query(kDatabaseList),
      Execute(kTableList, R"(["odd `db` <&> ø"])"),
      Execute(kColumnList, R"(["odd `db` <&> ø", "ünïcødé"])"),
      Execute(kIndexList, R"(["odd `db` <&> ø", "ünïcødé"])"),
      Execute(kIndexColumns, R"(["odd `db` <&> ø", "ünïcødé", "PRIMARY"])"),
      Query("SHOW CREATE TABLE `odd ``db`` <&> ø`.`ünïcødé`"),
  };
  // Waits for the last expected statement, so that the log is not read before the server has
  // written it.
  ASSERT_TRUE(server.waitForLog("SHOW CREATE TABLE"));
  EXPECT_EQ(Executed(server.log()), want);

  // A columnstore table's definition is fetched twice, a row-store table's once;
  // a view's not at all. Bound values keep double quotes as they are.
  const size_t before = Executed(server.log()).size();
  const TabrixRun retail = RunTabrixBinary(Join(Connection(server), {"-P", "tessel", "retail"}));
  ASSERT_EQ(retail.status, 0) << retail.err;
  // The table name is needed in the search text, because the first run already left a SHOW CREATE
  // TABLE in this log.
  ASSERT_TRUE(server.waitForLog("SHOW CREATE TABLE `retail`.`line``items"));
  std::vector<std::string> executed = Executed(server.log());
  executed.erase(executed.begin(), executed.begin() + static_cast<std::ptrdiff_t>(before));
  std::map<std::string, int> definitions;
  for (const std::string& e : executed) {
    // Drops the leading "query ", which is 6 characters, so the keys are plain statements.
    if (e.starts_with("query SHOW CREATE TABLE ")) ++definitions[e.substr(6)];
    // daily_revenue is a view. The check covers bound values too, so its columns and indices must
    // not be queried either.
    EXPECT_EQ(e.find("daily_revenue"), std::string::npos) << e;
  }
  // Comparing whole maps also fails on a definition fetched for a table not listed here.
  EXPECT_EQ(definitions, (std::map<std::string, int>{
                             {"SHOW CREATE TABLE `retail`.`orders`", 2},
                             {"SHOW CREATE TABLE `retail`.`customers`", 1},
                             {"SHOW CREATE TABLE `retail`.`countries`", 1},
                             {"SHOW CREATE TABLE `retail`.`page_views`", 2},
                             {"SHOW CREATE TABLE `retail`.`store_locations`", 2},
                             {"SHOW CREATE TABLE `retail`.`line``items <&> \"ärger\"`", 2},
                         }));
  EXPECT_NE(
      std::find(executed.begin(), executed.end(),
                Execute(kIndexColumns, R"(["retail", "line`items <&> \"ärger\"", "by `quoted`"])")),
      executed.end());
}

// One run that must fail: line locates the case in the test output, args is the complete command
// line, and err is everything expected on standard error, trace lines included.
struct Failure {
  int line;
  std::vector<std::string> args;
  std::string err;
};

// Uses EXPECT rather than ASSERT, so one wrong case does not hide the results of those after it.
void ExpectFailures(const std::vector<Failure>& cases) {
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.line);
    const TabrixRun run = RunTabrixBinary(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST(EndToEnd, RunFailures) {
  FixtureServer server = StartServer();
  TempDir dir;
  const std::string pw = dir.write("pw", "tessel\n");
  const std::string unreadable = dir.path() + "/missing";
  const auto args = [&](std::vector<std::string> more) { return Join(Connection(server), more); };
  // Where -v 1 is given, the connecting line comes before the message, which fixes the order: it
  // is traced before the password options are checked, the password file is opened or the login is
  // tried. The number in the last case is 2^63, one more than the largest int64.
  ExpectFailures({
      {__LINE__, args({}), "Must provide exactly one argument: the database to optimize\n"},
      {__LINE__, args({"-v", "-1", "retail"}), "Verbosity level must be >= 0\n"},
      {__LINE__, args({"-v", "1", "-P", "x", "--password-file", pw, "retail"}),
       ConnectingLine(server, pw) + "Cannot pass both password and password file arguments\n"},
      {__LINE__, args({"-v", "1", "--password-file", unreadable, "retail"}),
       ConnectingLine(server, unreadable) + "open " + unreadable + ": no such file or directory\n"},
      {__LINE__, args({"-P", "wrong", "retail"}),
       "Access denied for user 'root'@'127.0.0.1' (using password: YES)\n"},
      {__LINE__, args({"-v", "1", "-P", "tessel", "nope"}),
       ConnectingLine(server) + "Unknown database 'nope'\n"},
      {__LINE__, args({"-P", "tessel", "legacy_index"}), "Unknown index type SPATIAL\n"},
      {__LINE__, args({"-P", "tessel", "legacy_storage"}), "Unknown table storage FOREIGN\n"},
      {__LINE__, args({"-P", "tessel", "no_definition"}), "sql: no rows in result set\n"},
      {__LINE__, args({"-P", "tessel", "huge_segment"}),
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range\n"},
  });
}

TEST(EndToEnd, ServerFaultsFailTheRun) {
  // The connection closes after two rows of the table list: the two tables
  // already loaded must not make a report that looks complete.
  FixtureServer dropping = StartServer({"--drop=tables:2"});
  FixtureServer nulls = StartServer({"--null=tables:distributed"});
  FixtureServer clearText = StartServer({"--clear-text-switch"});
  // The loaded lines show that both tables were read before the connection dropped, yet standard
  // output must be empty, so a report cannot be printed table by table while loading. In the NULL
  // case, index 1 counts from zero: distributed is the second column of kTableList.
  ExpectFailures({
      {__LINE__, Join(Connection(dropping), {"-P", "tessel", "-v", "1", "retail"}),
       ConnectingLine(dropping) + LoadedLine("orders") + LoadedLine("customers") +
           "Lost connection to server during query\n"},
      {__LINE__, Join(Connection(nulls), {"-P", "tessel", "retail"}),
       "sql: Scan error on column index 1, name \"distributed\": converting NULL to int64 is "
       "unsupported\n"},
      {__LINE__, Join(Connection(clearText), {"-P", "tessel", "retail"}),
       "Authentication refused: the server asked for clear-text or old-style password "
       "authentication (mysql_clear_password, dialog or mysql_old_password), which this client "
       "does not allow\n"},
  });
  // The password never went out in clear text.
  EXPECT_EQ(clearText.log().find("auth-switch-reply \""), std::string::npos) << clearText.log();
}

}  // namespace
}  // namespace tabrix
