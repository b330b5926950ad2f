// The database handle over the connection pool.
#include "db/database.h"

#include "db/conn.h"
#include "db/cursor.h"
#include "db/pool.h"

namespace tabrix::db {
namespace {

// Opens a handle over a shared connection pool and runs statements through it. A query takes a
// connection, starts a text cursor when there are no arguments and a prepared one otherwise, and
// moves both into the Rows it returns. Exec and QueryRow are built on that path and close the Rows
// themselves once they have what they need.
Result<std::unique_ptr<Cursor>> start(Conn& conn, std::string_view query,
                                      const std::vector<std::string>& args) {
  if (args.empty()) return startText(conn, query);
  return startPrepared(conn, std::string(query), args);
}

}  // namespace

Status libraryInitialised(int result) {
  if (result != 0) return Error{"The database client library could not be initialised"};
  return {};
}

Result<Database> Database::Open(Config config) {
  // The connector's one-time set-up is not thread-safe; it runs once, before
  // any other use, and every handle opened after a failed one fails the same way.
  static const int initialised = mysql_library_init(0, nullptr, nullptr);
  if (Status s = libraryInitialised(initialised); !s) return s.error();
  auto pool = std::make_shared<Pool>(std::move(config));
  // Never connected: it only lets the client reject bad settings, such as a NUL byte in the
  // password, now instead of at the first query.
  Mysql probe(mysql_init(nullptr));
  if (!probe) return Error{"The database client is out of memory"};
  if (Status s = Conn::configure(probe.get(), pool->config()); !s) return s.error();
  return Database(std::move(pool));
}

const Config& Database::Settings() const {
  return pool_->config();
}

Status Database::Exec(std::string_view statement) const {
  Result<Rows> rows = Query(statement);
  if (!rows) return rows.error();
  return rows->Close();
}

Result<Rows> Database::Query(std::string_view query, const std::vector<std::string>& args) const {
  auto conn = pool_->acquire();
  if (!conn) return conn.error();
  auto cursor = start(**conn, query, args);
  // A pooled connection may have died while idle, so the retry makes a new one instead of
  // acquiring again. It happens once; a second failure is returned.
  if (!cursor && isLostConnection((*conn)->lastErrno())) {
    conn = pool_->connect();
    if (!conn) return conn.error();
    cursor = start(**conn, query, args);
  }
  if (!cursor) {
    // A server error such as a syntax mistake does not mark the connection broken, so it goes back
    // to the pool.
    pool_->release(std::move(*conn));
    return cursor.error();
  }
  return Rows(pool_, std::move(*conn), std::move(*cursor));
}

Result<Row> Database::QueryRow(std::string_view query, const std::vector<std::string>& args) const {
  Result<Rows> rows = this->Query(query, args);
  if (!rows) return rows.error();
  Result<bool> got = rows->Next();
  if (!got) return got.error();
  if (!*got) return Error{"sql: no rows in result set"};
  Row row = rows->Current();
  if (Status s = rows->Close(); !s) return s.error();
  return row;
}

}  // namespace tabrix::db
