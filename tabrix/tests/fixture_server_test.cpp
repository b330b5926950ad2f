// The catalogue fixture server, driven through the MariaDB client library the way
// tabrix's end-to-end tests use it: login, the catalogue queries in both
// protocols, the statement log, and the faults it injects on request.
#include "fixture_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/fixture/catalogue.h"

namespace tabrix {
namespace {

using testing::FixtureServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Deleter with no state: the closing function is a template argument, so a unique_ptr using it
// needs no stored function pointer. unique_ptr skips the deleter for a null pointer, and whatever
// Fn returns is dropped. Handles declared later in a scope are released first, which lets results
// and statements go before the connection they came from.
template <auto Fn>
struct Free {
  template <class T>
  void operator()(T* p) const noexcept {
    Fn(p);
  }
};
using Mysql = std::unique_ptr<MYSQL, Free<mysql_close>>;
using MysqlStmt = std::unique_ptr<MYSQL_STMT, Free<mysql_stmt_close>>;
using MysqlResult = std::unique_ptr<MYSQL_RES, Free<mysql_free_result>>;

// The queries keep their line breaks and tabs because the statement log records text as it was
// sent: the log check further down expects this one with \n\t\t escapes.
constexpr std::string_view kDatabaseList =
    "SELECT database_name, num_partitions\n\t\tFROM information_schema.distributed_databases";
constexpr std::string_view kTableList =
    "SELECT table_name, distributed, storage_type, table_type\n\t\t\tFROM "
    "information_schema.tables WHERE table_schema = ?";
// The parameters are positional, schema first and table second. The vectors given to runPrepared
// must follow that order.
constexpr std::string_view kColumnList =
    "SELECT column_name, column_type, is_nullable\n\t\tFROM information_schema.columns "
    "WHERE\n\t\ttable_schema = ? AND\n\t\ttable_name = ?";
// DISTINCT matters here: an index over two columns has two rows in statistics, and only index_name
// and index_type are selected, so the two collapse into one.
constexpr std::string_view kIndexList =
    "SELECT DISTINCT index_name, index_type\n\t\tFROM information_schema.statistics "
    "WHERE\n\t\ttable_schema = ? AND table_name = ?";
constexpr std::string_view kIndexColumns =
    "SELECT DISTINCT column_name, seq_in_index FROM information_schema.statistics\n\t\tWHERE "
    "table_schema = ? AND table_name = ? AND index_name = ?\n\t\tORDER BY seq_in_index ASC";

// Holds a back quote, blanks, markup characters, double quotes and a non-ASCII letter, so each
// layer has something to escape. In SQL its back quote is doubled, in the log its double quotes
// get a backslash, and in a bound parameter it travels unchanged.
constexpr std::string_view kOddTable = "line`items <&> \"ärger\"";
constexpr std::string_view kOddDatabase = "odd `db` <&> ø";

// The defaults match the account in FixtureServerOptions, so a test names only the field it
// changes. A null database logs in with none selected, and a null restrictedAuth leaves the client
// free to use whichever plugin the server asks for.
struct Login {
  std::string user = "root";
  std::string password = "tessel";
  const char* database = nullptr;
  const char* restrictedAuth = "mysql_native_password";
};

// Either mysql is set and error is 0, or mysql is empty and error and message hold what the client
// library reported.
struct Connection {
  Mysql mysql;  // empty when the login failed
  unsigned error = 0;
  std::string message;
};

// Logs in over TCP with bounded connect, read and write waits, so a server that hangs fails the
// test instead of blocking it. A failed login is returned as data, since several tests expect one.
Connection connectTo(int port, const Login& login = {}) {
  Mysql mysql(mysql_init(nullptr));
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const unsigned connectTimeout = 5, ioTimeout = 10;
  mysql_optionsv(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(mysql.get(), MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
  mysql_optionsv(mysql.get(), MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
  // Limits the client to the named authentication plugin. With mysql_native_password set, a server
  // that asks to switch to mysql_clear_password is refused before the password is sent.
  if (login.restrictedAuth) {
    mysql_optionsv(mysql.get(), MARIADB_OPT_RESTRICTED_AUTH, login.restrictedAuth);
  }
  if (!mysql_real_connect(mysql.get(), "127.0.0.1", login.user.c_str(), login.password.c_str(),
                          login.database, static_cast<unsigned>(port), nullptr, 0)) {
    // The error number and text belong to the handle, so they are copied into the returned value
    // before the local unique_ptr closes it.
    return {nullptr, mysql_errno(mysql.get()), mysql_error(mysql.get())};
  }
  return {std::move(mysql), 0, {}};
}

// A result as text: the header first ("name", or "name#" for a LONGLONG column,
// "name!<type>" for anything but VAR_STRING), then each row; NULL is "NULL".
using Table = std::vector<std::vector<std::string>>;

// A failed statement can still carry rows: table then holds what arrived before the error. An
// empty table with error 0 means the statement has no result set, as with USE. statementId stays 0
// for text queries and for statements that fail before or during execute.
struct Answer {
  Table table;
  unsigned error = 0;
  std::string message;
  unsigned long statementId = 0;
};

// Puts the wire type into the column name, so comparing tables also checks types. A LONGLONG
// num_partitions becomes "num_partitions#", a VAR_STRING name stays bare, and a column of type 3
// would get "!3" appended.
std::vector<std::string> header(MYSQL_RES* meta) {
  std::vector<std::string> out;
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  for (unsigned i = 0; i < mysql_num_fields(meta); ++i) {
    std::string name = fields[i].name;
    if (fields[i].type == MYSQL_TYPE_LONGLONG) {
      name += "#";
    } else if (fields[i].type != MYSQL_TYPE_VAR_STRING) {
      name += "!" + std::to_string(fields[i].type);
    }
    out.push_back(std::move(name));
  }
  return out;
}

// Runs a statement in the text protocol and reads its rows unbuffered, so a connection lost
// halfway leaves the earlier rows in the answer.
Answer runText(MYSQL* mysql, std::string_view query) {
  if (mysql_real_query(mysql, query.data(), query.size()) != 0) {
    return {{}, mysql_errno(mysql), mysql_error(mysql)};
  }
  MysqlResult result(mysql_use_result(mysql));
  // A null result has two meanings: the statement returns no rows, in which case the error number
  // is 0, or reading the result header failed. Passing on the connection's error covers both.
  if (!result) return {{}, mysql_errno(mysql), mysql_error(mysql)};
  Answer out{{header(result.get())}, 0, {}, 0};
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    std::vector<std::string> cells;
    for (unsigned i = 0; i < mysql_num_fields(result.get()); ++i) {
      // The cell is built from its length, not up to a NUL, so embedded zero bytes survive. A SQL
      // NULL arrives as a null pointer and cannot be told from the text "NULL" afterwards.
      cells.push_back(row[i] ? std::string(row[i], lengths[i]) : "NULL");
    }
    out.table.push_back(std::move(cells));
  }
  // mysql_fetch_row returns null both at the end of the rows and on a failure. Only the error
  // number, read after the loop, tells the two apart.
  out.error = mysql_errno(mysql);
  out.message = mysql_error(mysql);
  return out;
}

// Prepares, binds every parameter as MYSQL_TYPE_STRING, executes and fetches
// unbuffered: integer columns into int64 buffers, the rest into text buffers.
Answer runPrepared(MYSQL* mysql, std::string_view query, std::vector<std::string> params) {
  MysqlStmt stmt(mysql_stmt_init(mysql));
  // A lost connection is reported on the connection, not on the statement.
  auto failed = [&](Answer partial = {}) {
    // The statement's own error wins, and the connection's is used only when the statement has
    // none. Rows passed in as partial are kept, which is how the drop test sees both its two rows
    // and error 2013.
    const bool onStmt = mysql_stmt_errno(stmt.get()) != 0;
    partial.error = onStmt ? mysql_stmt_errno(stmt.get()) : mysql_errno(mysql);
    partial.message = onStmt ? mysql_stmt_error(stmt.get()) : mysql_error(mysql);
    return partial;
  };
  if (mysql_stmt_prepare(stmt.get(), query.data(), query.size()) != 0) return failed();
  // The binds hold pointers into params and inLengths, so neither vector may be resized before
  // execute has run. Taking params by value gives this function writable strings that live that
  // long. Value initialisation zeroes the remaining bind fields.
  std::vector<MYSQL_BIND> in(params.size());
  std::vector<unsigned long> inLengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    inLengths[i] = params[i].size();
    in[i].buffer_type = MYSQL_TYPE_STRING;
    in[i].buffer = params[i].data();
    in[i].buffer_length = inLengths[i];
    in[i].length = &inLengths[i];
  }
  // The client reads one bind for each parameter marker in the query, so params must have as many
  // entries as the query has question marks.
  if (mysql_stmt_bind_param(stmt.get(), in.data()) != 0) return failed();
  if (mysql_stmt_execute(stmt.get()) != 0) return failed();
  // The id is taken from the client's statement struct once execute has succeeded. It is the
  // number the server logs as "execute stmt=N", so callers can build the log line they expect.
  Answer out{{}, 0, {}, stmt->stmt_id};
  MysqlResult meta(mysql_stmt_result_metadata(stmt.get()));
  // No metadata means that the statement produces no columns. That is a success with an empty
  // table, not an error.
  if (!meta) return out;
  out.table.push_back(header(meta.get()));
  const unsigned n = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  std::vector<MYSQL_BIND> bind(n);
  std::vector<long long> ints(n);
  // Each text column gets one buffer of 65536 bytes that is reused for every row. A longer value
  // would not fit. These vectors must keep their size while bound, because the binds point at
  // their elements.
  std::vector<std::string> texts(n, std::string(65536, '\0'));
  std::vector<unsigned long> lengths(n);
  std::vector<my_bool> nulls(n);
  for (unsigned i = 0; i < n; ++i) {
    const bool integer = fields[i].type == MYSQL_TYPE_LONGLONG;
    // Just LONGLONG columns are fetched as integers; the client turns the others into text. The
    // zeroed bind leaves is_unsigned off, so integers are read as signed.
    bind[i].buffer_type = integer ? MYSQL_TYPE_LONGLONG : MYSQL_TYPE_STRING;
    bind[i].buffer = integer ? static_cast<void*>(&ints[i]) : texts[i].data();
    bind[i].buffer_length = integer ? sizeof ints[i] : texts[i].size();
    bind[i].length = &lengths[i];
    bind[i].is_null = &nulls[i];
  }
  if (mysql_stmt_bind_result(stmt.get(), bind.data()) != 0) return failed(std::move(out));
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt.get());
    if (rc == MYSQL_NO_DATA) return out;
    // Whatever is neither a row nor the end of the data stops the loop, and the rows collected so
    // far go back together with the error.
    if (rc != 0) return failed(std::move(out));
    std::vector<std::string> cells;
    for (unsigned i = 0; i < n; ++i) {
      // The null flag is tested before the buffers, which may still hold the previous row's value
      // when the column is NULL.
      if (nulls[i]) {
        cells.push_back("NULL");
      } else if (bind[i].buffer_type == MYSQL_TYPE_LONGLONG) {
        cells.push_back(std::to_string(ints[i]));
      } else {
        // The buffer string stays 65536 long, so the real length has to cut it: "orders" is its
        // first 6 bytes.
        cells.push_back(texts[i].substr(0, lengths[i]));
      }
    }
    out.table.push_back(std::move(cells));
  }
}

Result<FixtureServer> startServer(std::vector<std::string> flags = {}) {
  return FixtureServer::Start({.flags = std::move(flags)});
}

TEST(FixtureServerTest, AcceptsOnlyTheRightUserAndPassword) {
  auto server = startServer();
  ASSERT_TRUE(server.ok()) << server.error().text;
  struct Case {
    int line;
    Login login;
    unsigned wantError;
    std::string wantMessage;
  };
  // The order matters: the login with a database must stay second, because the log check after the
  // loop looks for it as conn=2. The password itself decides between "using password: YES" and
  // "NO", the latter for an empty one.
  const Case cases[] = {
      {__LINE__, {}, 0, ""},
      {__LINE__, {.database = "odd `db` <&> ø"}, 0, ""},
      {__LINE__,
       {.password = "tessel!"},
       1045,
       "Access denied for user 'root'@'127.0.0.1' (using password: YES)"},
      {__LINE__,
       {.password = ""},
       1045,
       "Access denied for user 'root'@'127.0.0.1' (using password: NO)"},
      {__LINE__,
       {.user = "Root"},
       1045,
       "Access denied for user 'Root'@'127.0.0.1' (using password: YES)"},
      {__LINE__, {.database = "Retail"}, 1049, "Unknown database 'Retail'"},
  };
  // Each connection closes at the end of its turn. An accepted login expects error 0 and an empty
  // message, so the same two comparisons serve both outcomes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto conn = connectTo(server->port(), c.login);
    EXPECT_EQ(conn.error, c.wantError);
    EXPECT_EQ(conn.message, c.wantMessage);
    if (conn.mysql) {
      // Ping round-trips after login too.
      EXPECT_EQ(mysql_ping(conn.mysql.get()), 0);
    }
  }
  EXPECT_THAT(server->log(), HasSubstr("conn=2 connect user=\"root\" db=\"odd `db` <&> ø\" "
                                       "plugin=\"mysql_native_password\"\n"));
}

TEST(FixtureServerTest, AnswersTheCatalogueQueriesFromTheDataFile) {
  auto server = startServer();
  ASSERT_TRUE(server.ok()) << server.error().text;
  auto conn = connectTo(server->port());
  ASSERT_TRUE(conn.mysql) << conn.message;
  struct Case {
    int line;
    bool prepared;
    std::string_view query;
    std::vector<std::string> params;
    Table want;
    unsigned wantError = 0;
    std::string wantMessage = "";
  };
  // Shared by the text and the prepared case, so both protocols must give the same rows in the
  // same order and the same integer type for num_partitions.
  const Table databases = {{"database_name", "num_partitions#"},
                           {"retail", "16"},
                           {"odd `db` <&> ø", "4"},
                           {"edge_cases", "2"},
                           {"no_definition", "8"},
                           {"legacy_storage", "8"},
                           {"legacy_index", "8"},
                           {"huge_segment", "8"}};
  // Built after the login because one row needs this connection's thread id. The two syntax error
  // cases expect the statement with its line breaks and tabs turned into single blanks, unlike the
  // log, which keeps them.
  const Case cases[] = {
      {__LINE__, false, kDatabaseList, {}, databases},
      {__LINE__, true, kDatabaseList, {}, databases},
      {__LINE__,
       true,
       kTableList,
       {"retail"},
       {{"table_name", "distributed#", "storage_type", "table_type"},
        {"orders", "1", "COLUMNSTORE", "BASE TABLE"},
        {"customers", "1", "INMEMORY_ROWSTORE", "BASE TABLE"},
        {"countries", "0", "INMEMORY_ROWSTORE", "BASE TABLE"},
        {"page_views", "1", "COLUMNSTORE", "BASE TABLE"},
        {"store_locations", "0", "COLUMNSTORE", "BASE TABLE"},
        {"daily_revenue", "0", "", "VIEW"},
        {std::string(kOddTable), "1", "COLUMNSTORE", "BASE TABLE"}}},
      // Names compare byte for byte: another letter case finds nothing.
      {__LINE__,
       true,
       kTableList,
       {"RETAIL"},
       {{"table_name", "distributed#", "storage_type", "table_type"}}},
      {__LINE__,
       true,
       kColumnList,
       {"retail", std::string(kOddTable)},
       {{"column_name", "column_type", "is_nullable"},
        {"line no", "int(11)", "NO"},
        {"prix €", "decimal(10,2)", "YES"},
        {"tab\there", "varchar(10)", "YES"},
        {"`quoted`", "varchar(20)", "NO"}}},
      // One row per index, not per index column.
      {__LINE__,
       true,
       kIndexList,
       {"retail", "customers"},
       {{"index_name", "index_type"},
        {"PRIMARY", "BTREE"},
        {"idx_country_signup", "BTREE"},
        {"ix_email", "HASH"}}},
      // The data file lists these columns in reverse sequence order.
      {__LINE__,
       true,
       kIndexColumns,
       {"retail", "customers", "idx_country_signup"},
       {{"column_name", "seq_in_index#"}, {"country_code", "1"}, {"signed_up_at", "2"}}},
      {__LINE__,
       true,
       kIndexColumns,
       {std::string(kOddDatabase), "ünïcødé", "PRIMARY"},
       {{"column_name", "seq_in_index#"}, {"naïve", "1"}}},
      {__LINE__, false, "select  1", {}, {{"1#"}, {"1"}}},
      {__LINE__,
       false,
       "SELECT CONNECTION_ID()",
       {},
       {{"CONNECTION_ID()#"}, {std::to_string(mysql_thread_id(conn.mysql.get()))}}},
      // Parameter markers only work in prepared statements.
      {__LINE__,
       false,
       kTableList,
       {},
       {},
       1064,
       "You have an error in your SQL syntax near 'SELECT table_name, distributed, storage_type, "
       "table_type FROM information_schema.tables WHERE table_schema = ?'"},
      {__LINE__,
       true,
       "SELECT *\nFROM information_schema.tables",
       {},
       {},
       1064,
       "You have an error in your SQL syntax near 'SELECT * FROM information_schema.tables'"},
  };
  std::vector<std::string> wantLog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Answer got = c.prepared ? runPrepared(conn.mysql.get(), c.query, c.params)
                                  : runText(conn.mysql.get(), c.query);
    EXPECT_EQ(got.table, c.want);
    EXPECT_EQ(got.error, c.wantError);
    EXPECT_EQ(got.message, c.wantMessage);
    // Only prepared statements that executed have an id, so the rejected prepared SELECT * adds
    // nothing and seven lines remain. For retail and customers the bracket part becomes ["retail",
    // "customers"].
    if (got.statementId) {
      std::string params;
      for (const auto& p : c.params) params += (params.empty() ? "\"" : ", \"") + p + "\"";
      wantLog.push_back("execute stmt=" + std::to_string(got.statementId) + " [" + params + "]");
    }
  }
  // Bound values are logged with each execute, quoted so that a value's own
  // quotes and back quotes stay visible.
  EXPECT_EQ(wantLog.size(), 7u);
  const std::string log = server->log();
  // The odd table name as the log must show it: inner double quotes get a backslash, while the
  // back quote and the non-ASCII letter stay as they are. The loop below skips this line, as its
  // expectation has no escapes.
  EXPECT_THAT(log, HasSubstr(" [\"retail\", \"line`items <&> \\\"ärger\\\"\"]\n"));
  EXPECT_THAT(log, HasSubstr("query \"SELECT database_name, num_partitions\\n\\t\\tFROM "
                             "information_schema.distributed_databases\"\n"));
  for (std::string line : wantLog) {
    // Our expectation was built unescaped; the odd table name carries quotes.
    if (line.find(kOddTable) != std::string::npos) continue;
    EXPECT_THAT(log, HasSubstr(line + "\n"));
  }
}

TEST(FixtureServerTest, SelectsDatabasesAndShowsDefinitions) {
  auto server = startServer();
  ASSERT_TRUE(server.ok()) << server.error().text;
  auto conn = connectTo(server->port());
  ASSERT_TRUE(conn.mysql) << conn.message;
  // Back quotes inside a quoted name are doubled, so the column `quoted` is written with three on
  // each side. The \t is a real tab byte within the column name, and the answer must match this
  // text byte for byte.
  const std::string oddDefinition =
      "CREATE TABLE `line``items <&> \"ärger\"` (\n"
      "  `line no` int(11) NOT NULL,\n"
      "  `prix €` decimal(10,2) DEFAULT NULL,\n"
      "  `tab\there` varchar(10) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci DEFAULT NULL,\n"
      "  ```quoted``` varchar(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,\n"
      "  KEY `sort <&>` (`tab\there`) USING CLUSTERED COLUMNSTORE,\n"
      "  SHARD KEY `__SHARDKEY` (`line no`),\n"
      "  KEY `by ``quoted``` (```quoted```) USING HASH\n"
      ") AUTOSTATS_CARDINALITY_MODE=INCREMENTAL AUTOSTATS_HISTOGRAM_MODE=CREATE "
      "COLUMNSTORE_SEGMENT_ROWS=4096 SQL_MODE='STRICT_ALL_TABLES'";
  struct Case {
    int line;
    bool prepared;
    std::string_view statement;
    Table want;
    unsigned wantError = 0;
    std::string wantMessage = "";
  };
  // These cases share one connection, and its selected database carries over from case to case.
  // The unqualified SHOW must come first to get 1046, before a USE succeeds, and the one for
  // orphan depends on the USE right before it.
  const Case cases[] = {
      {__LINE__, false, "SHOW CREATE TABLE `countries`", {}, 1046, "No database selected"},
      {__LINE__, false, "USE `nope`", {}, 1049, "Unknown database 'nope'"},
      {__LINE__,
       false,
       "USE retail",
       {},
       1064,
       "You have an error in your SQL syntax near 'USE retail'"},
      {__LINE__,
       false,
       "USE `odd `db` <&> ø`",
       {},
       1064,
       "You have an error in your SQL syntax near 'USE `odd `db` <&> ø`'"},
      // Blanks inside a quoted name are part of it.
      {__LINE__, false, "USE `odd ``db``  <&> ø`", {}, 1049, "Unknown database 'odd `db`  <&> ø'"},
      {__LINE__,
       true,
       "USE `retail`",
       {},
       1295,
       "This command is not supported in the prepared statement protocol yet"},
      {__LINE__, false, "use  `odd ``db`` <&> ø`", {}},
      {__LINE__, false, "USE `information_schema`", {}},
      {__LINE__,
       true,
       "SHOW CREATE TABLE `retail`.`line``items <&> \"ärger\"`",
       {{"Table", "Create Table"}, {std::string(kOddTable), oddDefinition}}},
      {__LINE__,
       false,
       "SHOW CREATE TABLE `retail` . `daily_revenue`",
       {{"Table", "Create Table"},
        {"daily_revenue",
         "CREATE VIEW `daily_revenue` AS SELECT DATE(`orders`.`created_at`) AS `day`, "
         "SUM(`orders`.`total_amount`) AS `revenue` FROM `orders` GROUP BY 1"}}},
      {__LINE__,
       false,
       "SHOW CREATE TABLE `retail`.`nope`",
       {},
       1146,
       "Table 'retail.nope' doesn't exist"},
      {__LINE__,
       true,
       "SHOW CREATE TABLE `nope`.`orders`",
       {},
       1146,
       "Table 'nope.orders' doesn't exist"},
      // A table without a definition answers with the columns and no row.
      {__LINE__, false, "USE `no_definition`", {}},
      {__LINE__, true, "SHOW CREATE TABLE `orphan`", {{"Table", "Create Table"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Answer got = c.prepared ? runPrepared(conn.mysql.get(), c.statement, {})
                                  : runText(conn.mysql.get(), c.statement);
    EXPECT_EQ(got.table, c.want);
    EXPECT_EQ(got.error, c.wantError);
    EXPECT_EQ(got.message, c.wantMessage);
  }
  // mysql_select_db sends the name in its own command rather than as SQL, so back quotes are
  // neither added nor doubled. The log accordingly shows it as init-db and not as a query.
  EXPECT_EQ(mysql_select_db(conn.mysql.get(), "odd `db` <&> ø"), 0);
  EXPECT_EQ(mysql_select_db(conn.mysql.get(), "odd `db`"), 1);
  EXPECT_EQ(std::string(mysql_error(conn.mysql.get())), "Unknown database 'odd `db`'");
  const std::string log = server->log();
  // The log keeps the statement as typed, with its lower-case keyword and both blanks, although
  // the server accepted it as a normal USE.
  EXPECT_THAT(log, HasSubstr("conn=1 query \"use  `odd ``db`` <&> ø`\"\n"));
  EXPECT_THAT(log, HasSubstr("conn=1 init-db \"odd `db` <&> ø\"\n"));
}

TEST(FixtureServerTest, IgnoreCaseMatchesNamesInAnyLetterCase) {
  auto server = startServer({"--ignore-case"});
  ASSERT_TRUE(server.ok()) << server.error().text;
  auto conn = connectTo(server->port());
  ASSERT_TRUE(conn.mysql) << conn.message;
  // Also selects the database for the unqualified SHOW CREATE TABLE at the end, so it has to run
  // first.
  EXPECT_EQ(runText(conn.mysql.get(), "USE `EDGE_Cases`").error, 0u);
  EXPECT_EQ(runPrepared(conn.mysql.get(), kIndexColumns, {"Edge_Cases", "LOWER_VIEW", "SK"}).table,
            (Table{{"column_name", "seq_in_index#"}, {"id", "1"}}));
  // Names come back as the catalogue spells them.
  EXPECT_EQ(runText(conn.mysql.get(), "SHOW CREATE TABLE `Spaced_Keys`").table.at(1).at(0),
            "spaced_keys");
}

TEST(FixtureServerTest, NullFaultBlanksOneColumnInBothProtocols) {
  // The flag may be repeated, one column each. The first is checked through a prepared statement
  // and the second through a text query, which together cover both encodings of NULL.
  auto server = startServer({"--null=tables:distributed", "--null=databases:num_partitions"});
  ASSERT_TRUE(server.ok()) << server.error().text;
  auto conn = connectTo(server->port());
  ASSERT_TRUE(conn.mysql) << conn.message;
  const Answer tables = runPrepared(conn.mysql.get(), kTableList, {"edge_cases"});
  EXPECT_EQ(tables.table, (Table{{"table_name", "distributed#", "storage_type", "table_type"},
                                 {"lower_view", "NULL", "COLUMNSTORE", "view"},
                                 {"spaced_keys", "NULL", "COLUMNSTORE", "BASE TABLE"}}));
  const Answer databases = runText(conn.mysql.get(), kDatabaseList);
  // Header plus seven rows. The assertion stops the test before table[1] could be read out of
  // bounds.
  ASSERT_EQ(databases.table.size(), 8u);
  EXPECT_EQ(databases.table[1], (std::vector<std::string>{"retail", "NULL"}));
  // Other statements are left alone.
  EXPECT_EQ(runText(conn.mysql.get(), "SELECT 1").table, (Table{{"1#"}, {"1"}}));
}

TEST(FixtureServerTest, DropFaultLosesTheConnectionInTheMiddleOfAResult) {
  auto server = startServer({"--drop=tables:2"});
  ASSERT_TRUE(server.ok()) << server.error().text;
  auto conn = connectTo(server->port());
  ASSERT_TRUE(conn.mysql) << conn.message;
  // With tables:2 the server sends two rows and then cuts the connection. The rows are fetched
  // unbuffered, so both arrive before the fetch fails with 2013, the client's code for a
  // connection lost during a query.
  const Answer got = runPrepared(conn.mysql.get(), kTableList, {"retail"});
  EXPECT_EQ(got.table, (Table{{"table_name", "distributed#", "storage_type", "table_type"},
                              {"orders", "1", "COLUMNSTORE", "BASE TABLE"},
                              {"customers", "1", "INMEMORY_ROWSTORE", "BASE TABLE"}}));
  EXPECT_EQ(got.error, 2013u);
  EXPECT_THAT(server->log(), HasSubstr("conn=1 drop stmt=1 after 2 rows\n"));
  // The server itself goes on.
  auto again = connectTo(server->port());
  ASSERT_TRUE(again.mysql) << again.message;
  EXPECT_EQ(runText(again.mysql.get(), "SELECT 1").table, (Table{{"1#"}, {"1"}}));
}

TEST(FixtureServerTest, ClearTextSwitchIsRefusedBeforeThePasswordLeaves) {
  struct Case {
    int line;
    const char* restrictedAuth;
    bool wantConnected;
    std::string wantLog;
  };
  // In the refused case the client hangs up instead of answering. In the other it sends the
  // password with its closing zero byte, which the log shows as \0.
  const Case cases[] = {
      {__LINE__, "mysql_native_password", false, "conn=1 auth-switch-reply closed\n"},
      // Without the restriction the client complies, and the log shows it.
      {__LINE__, nullptr, true, "conn=1 auth-switch-reply \"tessel\\0\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new server for each case gives an empty log and starts the numbering again at conn=1. With
    // a shared one, the password logged by one case could be found by the other.
    auto server = startServer({"--clear-text-switch"});
    ASSERT_TRUE(server.ok()) << server.error().text;
    auto conn = connectTo(server->port(), {.restrictedAuth = c.restrictedAuth});
    EXPECT_EQ(conn.mysql != nullptr, c.wantConnected) << conn.message;
    // The client can return from its refusal before the server notices the closed socket, so this
    // waits for the line. It also has to come before the check that the password is absent, which
    // would prove little on a log not yet complete.
    EXPECT_TRUE(server->waitForLog(c.wantLog)) << server->log();
    EXPECT_THAT(server->log(), HasSubstr("conn=1 auth-switch plugin=\"mysql_clear_password\"\n"));
    if (!c.wantConnected) {
      EXPECT_THAT(server->log(), Not(HasSubstr("tessel")));
    }
  }
}

TEST(FixtureServerTest, ServesSeveralConnectionsAtOnce) {
  auto server = startServer();
  ASSERT_TRUE(server.ok()) << server.error().text;
  auto first = connectTo(server->port());
  auto second = connectTo(server->port());
  // Both logins happen before a query is sent, so the second is not just served after the first
  // has finished.
  ASSERT_TRUE(first.mysql && second.mysql);
  // Leave a result half read on the first connection while the second works.
  ASSERT_EQ(mysql_query(first.mysql.get(), std::string(kDatabaseList).c_str()), 0);
  // mysql_use_result leaves the rows to be read one at a time, which keeps this result open on the
  // first connection. It is declared after that connection and so is freed before it closes.
  MysqlResult open(mysql_use_result(first.mysql.get()));
  ASSERT_TRUE(open);
  ASSERT_TRUE(mysql_fetch_row(open.get()));
  EXPECT_EQ(
      runPrepared(second.mysql.get(), kIndexColumns, {"retail", "orders", "orders_sort"}).table,
      (Table{{"column_name", "seq_in_index#"}, {"created_at", "1"}, {"order_id", "2"}}));
  int rest = 0;
  while (mysql_fetch_row(open.get())) ++rest;
  // Seven databases less the one row already read leave six. The error check that follows shows
  // the loop stopped at the end of the data and not on a failure.
  EXPECT_EQ(rest, 6);
  EXPECT_EQ(mysql_errno(first.mysql.get()), 0u);
}

TEST(FixtureServerTest, DelayHoldsEveryResponse) {
  auto server = startServer({"--delay=150"});
  ASSERT_TRUE(server.ok()) << server.error().text;
  auto conn = connectTo(server->port());
  ASSERT_TRUE(conn.mysql) << conn.message;
  // The clock starts after the login, so delays during the handshake do not count. The ping and
  // the query are two responses of at least 150 ms each, hence 300. There is no upper limit, so a
  // slow machine cannot fail the test.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mysql_ping(conn.mysql.get()), 0);
  EXPECT_EQ(runText(conn.mysql.get(), "SELECT 1").table, (Table{{"1#"}, {"1"}}));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST(FixtureServerTest, StopsOnSigtermAndWhenStdinCloses) {
  for (const bool bySignal : {true, false}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "stdin");
    auto server = startServer();
    ASSERT_TRUE(server.ok()) << server.error().text;
    // An idle client must not keep the server alive.
    auto conn = connectTo(server->port());
    ASSERT_TRUE(conn.mysql) << conn.message;
    Result<int> status = 0;
    if (bySignal) {
      // stop() reports death by signal as an error, so a status of 0 means that the server caught
      // SIGTERM and exited by itself. If it outlasts the timeout it is killed, and that is an
      // error too.
      status = server->stop();
    } else {
      // Closes the write end of the pipe, and the server sees end of file on its standard input.
      // wait() sends no signal before its timeout, so an exit status of 0 here comes from the
      // closed pipe alone.
      server->closeStdin();
      status = server->wait();
    }
    ASSERT_TRUE(status.ok()) << status.error().text;
    EXPECT_EQ(*status, 0);
  }
}

TEST(FixtureServerTest, BadStartGetsAClearError) {
  struct Case {
    int line;
    std::string dataFile;
    std::vector<std::string> flags;
    std::string want;
  };
  const std::string data = TABRIX_TESTDATA "/catalogue.txt";
  // Each text starts with the prefix that Start() adds, followed by what the server wrote on
  // standard error. Only the beginning is compared, because usage text may follow.
  const Case cases[] = {
      {__LINE__,
       "/nonexistent/catalogue.txt",
       {},
       "catalogue_server did not start: catalogue_server: cannot read "
       "/nonexistent/catalogue.txt: No such file or directory\n"},
      {__LINE__,
       data,
       {"--null=tables:distrib"},
       "catalogue_server did not start: catalogue_server: --null=tables:distrib: the tables "
       "result has no column 'distrib'\nusage:"},
      {__LINE__,
       data,
       {"--drop=table:2"},
       "catalogue_server did not start: catalogue_server: --drop=table:2: unknown statement "
       "'table'\nusage:"},
      {__LINE__,
       data,
       {"--delay"},
       "catalogue_server did not start: catalogue_server: --delay needs a value: --delay=...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A server that exits without printing a port closes its standard output. Start() sees the end
    // of file and returns at once, without using up its start timeout.
    auto server = FixtureServer::Start({.dataFile = c.dataFile, .flags = c.flags});
    ASSERT_FALSE(server.ok());
    EXPECT_THAT(server.error().text, StartsWith(c.want));
  }
}

TEST(CatalogueFileTest, ReadsEscapesCommentsAndDefinitionBlocks) {
  // One blank after the bar is dropped and further ones are kept, so "|  one" gives " one". Blanks
  // before the bar are ignored, and a bare bar gives an empty line.
  auto got = fixture::parseCatalogue(
      "# a comment\n"
      "database \"a\\x41\\\"b\" 3   # trailing comment\n"
      "\n"
      "  table t -2 COLUMNSTORE \"BASE TABLE\"\n"
      "column \"tab\\tcol\" int NO\n"
      "index k BTREE \"tab\\tcol\" 1\n"
      "create\n"
      "|  one \\\\ \"q\"\n"
      "|\n"
      "  | last\\x21\n"
      "database plain\n",
      "f.txt");
  ASSERT_TRUE(got.ok()) << got.error().text;
  fixture::CatalogueTable t;
  t.name = "t";
  t.distributed = -2;
  t.storageType = "COLUMNSTORE";
  t.tableType = "BASE TABLE";
  t.columns = {{"tab\tcol", "int", "NO"}};
  t.indexRows = {{"k", "BTREE", "tab\tcol", 1}};
  // The three block lines are joined by line feeds with none at the end. The escapes are already
  // decoded: the doubled backslash is one, and \x21 is the exclamation mark.
  t.definition = " one \\ \"q\"\n\nlast!";
  fixture::Catalogue want;
  want.databases.push_back({"aA\"b", 3, {t}});
  // A database without a partition count holds nullopt, which keeps a missing count distinct from
  // a count of 0.
  want.databases.push_back({"plain", std::nullopt, {}});
  EXPECT_EQ(*got, want);
}

TEST(CatalogueFileTest, RejectsBadLinesNamingTheLine) {
  struct Case {
    int line;
    std::string_view text;
    std::string want;
  };
  // Line numbers start at 1, and the field counts leave out the record word: "database d 1 2" has
  // 3. The long number is 2^63, one more than a signed 64-bit value can hold.
  const Case cases[] = {
      {__LINE__, "tabel t 1 X Y", "f.txt:1: unknown record 'tabel'"},
      {__LINE__, "table t 1 X Y", "f.txt:1: 'table' before any 'database'"},
      {__LINE__, "database d\ncolumn c int NO", "f.txt:2: 'column' before any 'table'"},
      {__LINE__, "database d 1 2", "f.txt:1: 'database' takes NAME [PARTITIONS], got 3 fields"},
      {__LINE__, "database d\ntable t 1 X",
       "f.txt:2: 'table' takes NAME DISTRIBUTED "
       "STORAGE_TYPE TABLE_TYPE, got 3 fields"},
      {__LINE__, "database d 9223372036854775808",
       "f.txt:1: '9223372036854775808' is not a signed 64-bit number"},
      {__LINE__, "database d 12x", "f.txt:1: '12x' is not a signed 64-bit number"},
      {__LINE__, "database \"d", "f.txt:1: unterminated quoted field"},
      {__LINE__, "database \"d\\q\"", "f.txt:1: unknown escape \\q"},
      {__LINE__, "database \"d\\x4\"", "f.txt:1: \\x needs two hex digits"},
      {__LINE__, "database \"d\"x", "f.txt:1: text right after a closing quote"},
      {__LINE__, "database d\\e", "f.txt:1: byte 0x5c inside a bare word: quote the field"},
      {__LINE__, "database d\r\n",
       "f.txt:1: carriage return in the line: write it as \\r "
       "inside a field"},
      {__LINE__, "| text", "f.txt:1: '|' line outside a 'create' block"},
      // Any other line, a comment too, ends a definition block.
      {__LINE__, "database d\ntable t 1 X Y\ncreate\n|a\n# c\n|b",
       "f.txt:6: '|' line outside a 'create' block"},
      {__LINE__, "database d\ntable t 1 X Y\ncreate\ncreate",
       "f.txt:4: second 'create' for table 't'"},
      {__LINE__, "database d\ntable t 1 X Y\nindex k BTREE c first",
       "f.txt:3: 'first' is not a signed 64-bit number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = fixture::parseCatalogue(c.text, "f.txt");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.want);
  }
}

// The sample catalogue that tabrix's end-to-end tests use must stay readable.
TEST(CatalogueFileTest, SampleCatalogueLoads) {
  // FixtureServerOptions uses this same file by default, so a syntax error in it would make the
  // server tests fail at start. This test names the bad line directly.
  auto got = fixture::loadCatalogue(TABRIX_TESTDATA "/catalogue.txt");
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got->databases.size(), 8u);
}

}  // namespace
}  // namespace tabrix
