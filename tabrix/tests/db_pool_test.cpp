// The database handle and its pool against a real MariaDB server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/conn.h"
#include "db/database.h"
#include "mariadb_server.h"

namespace tabrix::db {
namespace {

using testing::MariadbEnvironment;
using testing::MariadbServer;

// The clear-text request comes from the PAM plugin, which the server only loads
// when asked; PAM itself is never reached because the client refuses first.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(
    // gtest takes ownership of the environment.
    new MariadbEnvironment(
        {{"--plugin-load-add=auth_pam_v1", "--pam-use-cleartext-plugin=ON", "--secure-auth=OFF"}}));

// Ends the program with a failure naming `what` if the scope is not left within
// `limit`: a step that hangs fails here, long before ctest's timeout.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds limit)
      : thread_([this, what = std::move(what), limit] {
          std::unique_lock lock(mutex_);
          if (done_changed_.wait_for(lock, limit, [this] { return done_; })) return;
          std::fprintf(stdout, "Failure: %s did not end within %lld s\n", what.c_str(),
                       static_cast<long long>(limit.count()));
          std::fflush(stdout);
          std::_Exit(1);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;  // last: it uses the members above
};

MariadbServer& server() {
  return MariadbEnvironment::server();
}

// A user of our own with a password, over TCP.
Config userConfig() {
  static const bool created = [] {
    // The sequence tables (test.seq_1_to_N) need a database to live in.
    Status s = server().admin("CREATE DATABASE IF NOT EXISTS test");
    EXPECT_TRUE(s.ok()) << s.error().text;
    s = server().admin("CREATE USER IF NOT EXISTS tabrix@'%' IDENTIFIED BY 's3cret'");
    EXPECT_TRUE(s.ok()) << s.error().text;
    s = server().admin("GRANT ALL ON *.* TO tabrix@'%'");
    EXPECT_TRUE(s.ok()) << s.error().text;
    return true;
  }();
  (void)created;
  return server().config("tabrix", "s3cret");
}

Database openDb(Config config = userConfig()) {
  auto db = Database::Open(std::move(config));
  EXPECT_TRUE(db.ok()) << db.error().text;
  return std::move(*db);
}

std::int64_t connectionId(const Database& db, const std::vector<std::string>& args = {}) {
  auto row =
      db.QueryRow(args.empty() ? "SELECT CONNECTION_ID()" : "SELECT CONNECTION_ID(), ?", args);
  EXPECT_TRUE(row.ok()) << row.error().text;
  if (!row) return -1;
  auto id = row->Int64(0);
  EXPECT_TRUE(id.ok()) << id.error().text;
  return id ? *id : -1;
}

// Kills a connection from outside and waits until the server has let it go.
void killConnection(std::int64_t id) {
  ASSERT_TRUE(server().admin("KILL " + std::to_string(id)).ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto rows = server().adminQuery(
        "SELECT COUNT(*) FROM information_schema.processlist WHERE id = " + std::to_string(id));
    ASSERT_TRUE(rows.ok()) << rows.error().text;
    if ((*rows)[0][0] == "0") return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "connection " << id << " still there";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A TCP relay between our client and the server that shows what the client
// sends on a connection after the server has closed it. The server's close is
// passed on to the client (its end sees the connection end, as without the
// relay), but the relay keeps reading the client's end: whatever the client
// still sends there is kept instead of being lost in a reset.
class Relay {
 public:
  explicit Relay(int serverPort) : serverPort_(serverPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "relay listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (Link& l : links_) {
      if (l.client >= 0) close(l.client);
      if (l.server >= 0) close(l.server);
    }
    if (listener_ >= 0) close(listener_);
  }

  int port() const { return port_; }

  // Waits until the server has closed n connections; false after 10 s.
  bool waitForServerCloses(std::size_t n) {
    return waitUntil([&] {
      std::size_t closed = 0;
      for (const Link& l : links_) closed += l.server < 0;
      return closed >= n;
    });
  }

  // Once the client has closed every connection (false after 10 s): the
  // command byte of each packet the client sent after the server had closed
  // the connection, in order. What a client sends as it closes a connection
  // (COM_STMT_CLOSE for each prepared statement, then COM_QUIT) runs nothing
  // and is left out.
  std::optional<std::vector<int>> commandsAfterServerClose() {
    if (!waitUntil([&] {
          for (const Link& l : links_) {
            if (l.client >= 0) return false;
          }
          return true;
        })) {
      return std::nullopt;
    }
    std::lock_guard lock(mu_);
    std::vector<int> commands;
    for (const Link& l : links_) {
      // Packets: a three-byte little-endian length, a sequence id, the payload.
      for (std::size_t at = 0; at + 4 < l.afterClose.size();) {
        const std::size_t length = static_cast<unsigned char>(l.afterClose[at]) |
                                   static_cast<unsigned char>(l.afterClose[at + 1]) << 8 |
                                   static_cast<unsigned char>(l.afterClose[at + 2]) << 16;
        const int command = static_cast<unsigned char>(l.afterClose[at + 4]);
        if (command != kComQuit && command != kComStmtClose) commands.push_back(command);
        at += 4 + length;
      }
    }
    return commands;
  }

  static constexpr int kComQuit = 0x01;
  static constexpr int kComQuery = 0x03;
  static constexpr int kComStmtExecute = 0x17;
  static constexpr int kComStmtClose = 0x19;

 private:
  struct Link {
    int client = -1;  // -1 once the client has closed its end
    int server = -1;  // -1 once the server has closed its end
    std::string afterClose;
  };

  template <class F>
  bool waitUntil(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (done()) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int connectToServer() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      {
        std::lock_guard lock(mu_);
        for (const Link& l : links_) {
          fds.push_back({l.client, POLLIN, 0});  // a negative fd is skipped by poll
          fds.push_back({l.server, POLLIN, 0});
        }
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::lock_guard lock(mu_);
      if (fds[0].revents != 0) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          const int server = connectToServer();
          if (server < 0) {
            close(client);
          } else {
            links_.push_back({client, server, {}});
          }
        }
      }
      for (std::size_t i = 0; i + 1 < fds.size(); i += 2) {
        Link& l = links_[i / 2];
        char buf[16384];
        if (fds[i + 1].revents != 0 && l.client >= 0) {
          const ssize_t n = read(l.client, buf, sizeof buf);
          if (n > 0 && l.server >= 0) {
            sendAll(l.server, buf, static_cast<std::size_t>(n));
          } else if (n > 0) {
            l.afterClose.append(buf, static_cast<std::size_t>(n));
          } else if (n == 0 || errno != EINTR) {
            close(std::exchange(l.client, -1));
            if (l.server >= 0) close(std::exchange(l.server, -1));
          }
        }
        if (fds[i + 2].revents != 0 && l.server >= 0) {
          const ssize_t n = read(l.server, buf, sizeof buf);
          if (n > 0 && l.client >= 0) {
            sendAll(l.client, buf, static_cast<std::size_t>(n));
          } else if (n == 0 || (n < 0 && errno != EINTR)) {
            close(std::exchange(l.server, -1));
            if (l.client >= 0) shutdown(l.client, SHUT_WR);
          }
        }
      }
    }
  }

  const int serverPort_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Link> links_;  // guarded by mu_
  std::thread thread_;
};

// Reads every row's columns as text; an error ends the list with "error: <text>".
std::vector<std::string> readAll(Rows& rows) {
  std::vector<std::string> out;
  for (;;) {
    auto more = rows.Next();
    if (!more) {
      out.push_back("error: " + more.error().text);
      return out;
    }
    if (!*more) return out;
    std::string line;
    for (std::size_t i = 0; i < rows.Current().Size(); ++i) {
      auto v = rows.Text(i);
      line += (i ? "|" : "") + (v ? *v : "<" + v.error().text + ">");
    }
    out.push_back(line);
  }
}

TEST(DbPool, NestedResultSetsRunOnSeparateConnectionsAndIdleOnesAreReused) {
  Database db = openDb();
  auto outer = db.Query("SELECT CONNECTION_ID() FROM test.seq_1_to_2");
  ASSERT_TRUE(outer.ok()) << outer.error().text;
  ASSERT_TRUE(*outer->Next());
  const std::int64_t outerId = *outer->Int64(0);

  auto middle = db.Query("SELECT CONNECTION_ID(), ? FROM test.seq_1_to_2", {"x"});
  ASSERT_TRUE(middle.ok()) << middle.error().text;
  ASSERT_TRUE(*middle->Next());
  const std::int64_t middleId = *middle->Int64(0);
  const std::int64_t innerId = connectionId(db);

  EXPECT_NE(outerId, middleId);
  EXPECT_NE(outerId, innerId);
  EXPECT_NE(middleId, innerId);

  // Read to the end: the connection goes back by itself. Closed early: the same.
  ASSERT_TRUE(*outer->Next());
  EXPECT_EQ(*outer->Int64(0), outerId);
  ASSERT_FALSE(*outer->Next());
  ASSERT_TRUE(middle->Close().ok());

  // All three are idle again, the outer one while its Rows still exist: three
  // result sets open at once take exactly these connections.
  std::set<std::int64_t> reused;
  std::vector<Rows> open;
  for (const auto& args : {std::vector<std::string>{}, {"y"}, {}}) {
    auto rows = db.Query(args.empty() ? "SELECT CONNECTION_ID() FROM test.seq_1_to_2"
                                      : "SELECT CONNECTION_ID(), ? FROM test.seq_1_to_2",
                         args);
    ASSERT_TRUE(rows.ok()) << rows.error().text;
    ASSERT_TRUE(*rows->Next());
    reused.insert(*rows->Int64(0));
    open.push_back(std::move(*rows));
  }
  EXPECT_EQ(reused, (std::set<std::int64_t>{outerId, middleId, innerId}));
}

// A connection the server killed while it sat idle is found dead and never
// given a statement.
TEST(DbPool, ConnectionKilledWhileIdleIsReplacedBeforeAnyStatement) {
  {
    // The liveness check on its own: a killed connection looks dead.
    auto conn = Conn::open(userConfig());
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    EXPECT_TRUE((*conn)->alive());
    killConnection(mysql_thread_id((*conn)->mysql()));
    EXPECT_FALSE((*conn)->alive());
  }

  // Through the relay, which shows whether a statement went to the killed
  // connection before it ran on a new one.
  struct Case {
    int line;
    bool checkLiveness;  // off: the statement meets the dead connection and runs again
    std::vector<std::string> args;
    std::vector<int> sentToTheDead;  // commands the killed connection was given
  };
  const Case cases[] = {
      {__LINE__, true, {}, {}},
      {__LINE__, true, {"p"}, {}},
      {__LINE__, false, {}, {Relay::kComQuery}},
      {__LINE__, false, {"p"}, {Relay::kComStmtExecute}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Relay relay(server().port());
    Config config = userConfig();
    config.port = relay.port();
    config.checkLiveness = c.checkLiveness;
    {
      Database db = openDb(config);
      const std::int64_t first = connectionId(db, c.args);
      killConnection(first);
      ASSERT_TRUE(relay.waitForServerCloses(1));
      const std::int64_t second = connectionId(db, c.args);
      EXPECT_NE(second, first);
      EXPECT_GT(second, 0);
    }  // the handle closes every connection
    const auto sent = relay.commandsAfterServerClose();
    ASSERT_TRUE(sent.has_value()) << "connections still open";
    EXPECT_EQ(*sent, c.sentToTheDead);
  }
}

TEST(DbPool, LoginFailuresShowAtTheFirstStatement) {
  ASSERT_TRUE(server()
                  .admin("CREATE USER IF NOT EXISTS oldstyle@'%' IDENTIFIED VIA "
                         "mysql_old_password USING '6f8c114b58f2ce9e'")
                  .ok());
  ASSERT_TRUE(server().admin("CREATE USER IF NOT EXISTS pam@'%' IDENTIFIED VIA pam").ok());
  userConfig();

  const std::string kRefused =
      "Authentication refused: the server asked for clear-text or old-style password "
      "authentication (mysql_clear_password, dialog or mysql_old_password), which this client "
      "does not allow";
  struct Case {
    int line;
    std::string user, password, want;
  };
  const Case cases[] = {
      {__LINE__, "tabrix", "wrong",
       "Access denied for user 'tabrix'@'127.0.0.1' (using password: YES)"},
      {__LINE__, "oldstyle", "pw", kRefused},  // asks for mysql_old_password
      {__LINE__, "pam", "pw", kRefused},       // asks for mysql_clear_password
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto db = Database::Open(server().config(c.user, c.password));
    ASSERT_TRUE(db.ok()) << db.error().text;
    Status s = db->Exec("SELECT 1");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, c.want);
  }
}

TEST(DbPool, ParametersTravelAsBoundValuesOfOneStatementPreparedOnce) {
  Database db = openDb();
  const std::string query = "SELECT CONCAT('<', ?, '>') AS bound_marker";
  for (const std::string value : {"needle-one 'quoted' \\ value", "needle-two"}) {
    auto row = db.QueryRow(query, {value});
    ASSERT_TRUE(row.ok()) << row.error().text;
    EXPECT_EQ(*row->Text(0), "<" + value + ">");
  }

  int prepares = 0, executes = 0;
  std::istringstream log(server().generalLog());
  for (std::string line; std::getline(log, line);) {
    if (line.find("bound_marker") == std::string::npos) continue;
    if (line.find(" Prepare\t") != std::string::npos) {
      ++prepares;
      EXPECT_NE(line.find("CONCAT('<', ?, '>')"), std::string::npos) << line;
    } else if (line.find(" Execute\t") != std::string::npos) {
      ++executes;
    } else {
      ADD_FAILURE() << "statement text sent otherwise: " << line;
    }
  }
  EXPECT_EQ(prepares, 1);
  EXPECT_EQ(executes, 2);
}

TEST(DbPool, PortsOutsideTheRangeFailAtTheFirstStatementAndReachNoServer) {
  // A listener where a wrapped port would land.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::int64_t wrapped = ntohs(addr.sin_port) + 65536;

  struct Case {
    int line;
    std::int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {__LINE__, 0, "Cannot connect to 127.0.0.1:0: the port must be between 1 and 65535"},
      {__LINE__, 98597, "Cannot connect to 127.0.0.1:98597: the port must be between 1 and 65535"},
      {__LINE__, -1, "Cannot connect to 127.0.0.1:-1: the port must be between 1 and 65535"},
      {__LINE__, wrapped,
       "Cannot connect to 127.0.0.1:" + std::to_string(wrapped) +
           ": the port must be between 1 and 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Config config = userConfig();
    config.port = c.port;
    Database db = openDb(config);
    Status s = db.Exec("SELECT 1");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, c.want);
  }
  EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "a connection reached the listener";
  close(listener);
}

TEST(DbPool, ConnectTimeoutBoundsAServerThatNeverGreets) {
  // The kernel completes the TCP handshake; nothing ever answers.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Config config = userConfig();
  config.port = ntohs(addr.sin_port);
  config.connectTimeout = std::chrono::milliseconds(300);  // rounded up to 1 s
  Database db = openDb(config);
  const auto started = std::chrono::steady_clock::now();
  std::optional<Status> s;
  {
    // Without the timeout the client waits for the greeting for ever.
    const Watchdog watchdog("a connection to a server that never greets", std::chrono::seconds(60));
    s = db.Exec("SELECT 1");
  }
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(s->ok());
  EXPECT_NE(s->error().text.find("Lost connection"), std::string::npos) << s->error().text;
  // The timeout's second and a few for a busy machine; the client's own default would
  // wait far longer.
  EXPECT_LT(took, std::chrono::seconds(20));
  close(listener);
}

TEST(DbPool, ValuesReadAsTextAndIntegers) {
  Database db = openDb();
  // The same row over both protocols: text, and a prepared statement.
  const std::string columns =
      "NULL AS distributed, 'abc' AS word, 42 AS n, -9223372036854775808 AS lowest, "
      "'9223372036854775808' AS `over`, '' AS empty, REPEAT('y', 5000) AS `long`";
  for (const auto& [query, args] :
       {std::pair<std::string, std::vector<std::string>>{"SELECT " + columns, {}},
        {"SELECT " + columns + " FROM DUAL WHERE ? = 'go'", {"go"}}}) {
    SCOPED_TRACE(query);
    auto row = db.QueryRow(query, args);
    ASSERT_TRUE(row.ok()) << row.error().text;

    struct Case {
      int line;
      std::size_t column;
      std::string text;   // the value, or the error text
      std::string int64;  // the value in decimal, or the error text
    };
    const Case cases[] = {
        {__LINE__, 0,
         R"(sql: Scan error on column index 0, name "distributed": converting NULL to string is unsupported)",
         R"(sql: Scan error on column index 0, name "distributed": converting NULL to int64 is unsupported)"},
        {__LINE__, 1, "abc",
         R"(sql: Scan error on column index 1, name "word": "abc" is not an integer)"},
        {__LINE__, 2, "42", "42"},
        {__LINE__, 3, "-9223372036854775808", "-9223372036854775808"},
        {__LINE__, 4, "9223372036854775808",
         R"(sql: Scan error on column index 4, name "over": "9223372036854775808" is out of the int64 range)"},
        {__LINE__, 5, "",
         R"(sql: Scan error on column index 5, name "empty": "" is not an integer)"},
        {__LINE__, 7, "sql: column index 7 out of range: the result has 7 columns",
         "sql: column index 7 out of range: the result has 7 columns"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      auto text = row->Text(c.column);
      EXPECT_EQ(text ? *text : text.error().text, c.text);
      auto n = row->Int64(c.column);
      EXPECT_EQ(n ? std::to_string(*n) : n.error().text, c.int64);
    }
    auto longText = row->Text(6);
    ASSERT_TRUE(longText.ok());
    EXPECT_EQ(*longText, std::string(5000, 'y'));
  }

  // Values that outgrow the buffers of earlier rows.
  auto rows = db.Query(
      "SELECT seq, REPEAT(CHAR(96 + seq), seq * 100) FROM test.seq_1_to_3 WHERE ? = ?", {"a", "a"});
  ASSERT_TRUE(rows.ok()) << rows.error().text;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(*rows->Next());
    EXPECT_EQ(*rows->Text(1), std::string(i * 100, static_cast<char>('a' + i - 1)));
  }
  EXPECT_FALSE(*rows->Next());
  EXPECT_EQ(rows->Text(0).error().text, "sql: no current row");

  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"x"}}) {
    auto none = db.QueryRow(
        args.empty() ? "SELECT 1 FROM DUAL WHERE 1 = 0" : "SELECT 1 FROM DUAL WHERE ? = 'y'", args);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text, "sql: no rows in result set");
  }
}

TEST(DbPool, SteppingThatEndsOnAnErrorSaysSoAndTheConnectionGoesOn) {
  Database db = openDb();
  // The third row's subquery yields two rows: the server fails after two rows.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"3"}}) {
    SCOPED_TRACE(args.size());
    const std::string query =
        std::string(
            "SELECT s.seq, CONNECTION_ID(), (SELECT t.seq FROM test.seq_1_to_2 t WHERE s.seq = ") +
        (args.empty() ? "3" : "?") + ") FROM test.seq_1_to_3 s";
    auto rows = db.Query(query, args);
    ASSERT_TRUE(rows.ok()) << rows.error().text;
    ASSERT_TRUE(*rows->Next());
    const std::int64_t id = *rows->Int64(1);
    std::vector<std::string> rest = readAll(*rows);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[1], "error: Subquery returns more than 1 row");
    EXPECT_EQ(connectionId(db, args), id);
  }

  // Closed with rows unread, the connection is drained and serves the next statement.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"1"}}) {
    auto rows =
        db.Query(args.empty() ? "SELECT seq, CONNECTION_ID() FROM test.seq_1_to_10000"
                              : "SELECT seq, CONNECTION_ID() FROM test.seq_1_to_10000 WHERE ?",
                 args);
    ASSERT_TRUE(rows.ok()) << rows.error().text;
    ASSERT_TRUE(*rows->Next());
    const std::int64_t id = *rows->Int64(1);
    ASSERT_TRUE(rows->Close().ok());
    EXPECT_EQ(connectionId(db, args), id);
  }
}

TEST(DbPool, ClientSettingsAsTheServerSeesThem) {
  Database db = openDb();
  auto row = db.QueryRow("SELECT @@collation_connection, @@character_set_client");
  ASSERT_TRUE(row.ok()) << row.error().text;
  EXPECT_EQ(*row->Text(0), "utf8mb4_general_ci");
  EXPECT_EQ(*row->Text(1), "utf8mb4");

  struct Case {
    int line;
    std::string statement, want;
  };
  const Case cases[] = {
      {__LINE__, "SELECT 1; SELECT 2",
       "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB "
       "server version for the right syntax to use near 'SELECT 2' at line 1"},
      {__LINE__, "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE mysql.user",
       "The used command is not allowed because the MariaDB server or client has disabled the "
       "local infile capability"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Status s = db.Exec(c.statement);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text, c.want);
  }

  // "localhost" means TCP, not the Unix socket.
  Config local = userConfig();
  local.host = "localhost";
  Database viaName = openDb(local);
  auto host = viaName.QueryRow(
      "SELECT host FROM information_schema.processlist WHERE id = "
      "CONNECTION_ID()");
  ASSERT_TRUE(host.ok()) << host.error().text;
  EXPECT_EQ(host->Text(0)->rfind("127.0.0.1:", 0), 0u) << *host->Text(0);
}

}  // namespace
}  // namespace tabrix::db
