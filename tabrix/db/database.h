// The database handle: opening it checks the settings and sends nothing; each
// statement takes a pooled connection or makes one.
//
//   auto db = db::Database::Open(config);
//   if (!db) return db.error();
//   if (Status s = db->Exec("USE `shop`"); !s) return s.error();
//   auto rows = db->Query("SELECT name, id FROM t WHERE kind = ?", {"book"});
//   if (!rows) return rows.error();
//   for (;;) {
//     Result<bool> more = rows->Next();
//     if (!more) return more.error();   // stepping failed: the list is incomplete
//     if (!*more) break;
//     Result<std::string> name = rows->Text(0);
//     Result<std::int64_t> id = rows->Int64(1);
//     ...
//   }
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/config.h"
#include "db/rows.h"
#include "internal/error.h"

namespace tabrix::db {

class Pool;

class Database {
 public:
  // Sets the client library up on first use and checks the settings with the
  // client; makes no connection.
  static Result<Database> Open(Config config);

  // Runs a statement without parameters and closes its result at once.
  Status Exec(std::string_view statement) const;

  // Runs a query. Without args it goes as text; with args it is prepared on the
  // server (once per connection) and the args travel as bound text values, one
  // per "?". A statement that finds its connection lost before any row came is
  // run once more on a new connection.
  Result<Rows> Query(std::string_view query, const std::vector<std::string>& args = {}) const;

  // The first row of a query; the rest is dropped. No row is the error
  // "sql: no rows in result set".
  Result<Row> QueryRow(std::string_view query, const std::vector<std::string>& args = {}) const;

  const db::Config& Settings() const;

 private:
  explicit Database(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<Pool> pool_;
};

// What the connector's one-time set-up returned (mysql_library_init: 0 for
// success) as a status. A failure is reported as such; left unchecked it would
// only show later as a client that is out of memory.
Status libraryInitialised(int result);

}  // namespace tabrix::db
