// The two ways a statement's rows come back: the text protocol for statements
// without parameters, a server-side prepared statement for those with them.
// Internal to the database handle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.h"
#include "internal/error.h"

namespace tabrix::db {

class Cursor {
 public:
  virtual ~Cursor() = default;

  const std::vector<std::string>& names() const { return names_; }

  // Fills values with the next row: true when a row came, false at the end of
  // the rows, an Error when the client or server reported one instead.
  virtual Result<bool> fetch(std::vector<std::optional<std::string>>& values) = 0;

  // Reads and drops the rows not yet fetched, so the connection can take the
  // next statement.
  virtual Status discard() = 0;

 protected:
  std::vector<std::string> names_;
};

// Sends a statement without parameters; its rows, if any, stream unbuffered.
Result<std::unique_ptr<Cursor>> startText(Conn& conn, std::string_view query);

// Executes the statement prepared for query on conn with the args as bound text
// values; its rows stream unbuffered.
Result<std::unique_ptr<Cursor>> startPrepared(Conn& conn, const std::string& query,
                                              const std::vector<std::string>& args);

}  // namespace tabrix::db
