// Row cursors over the text protocol and over prepared statements.
#include "db/cursor.h"

#include <fmt/format.h>

namespace tabrix::db {
namespace {

// Runs a statement on a connection and hands its rows out one at a time as optional strings, with
// SQL NULL as an empty optional. A text query is read straight from the connection, while a
// prepared one is read through buffers the cursor owns. Either way the rows stream, so they must
// be read to the end or discarded before the connection can take another statement, and the
// connection must outlive the cursor. Client failures pass through Conn::fail, which records the
// code and decides whether the connection is broken.
std::vector<std::string> fieldNames(MYSQL_RES* result) {
  std::vector<std::string> names;
  const unsigned n = mysql_num_fields(result);
  MYSQL_FIELD* fields = mysql_fetch_fields(result);
  names.reserve(n);
  for (unsigned i = 0; i < n; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
  return names;
}

// A statement that produced no result set.
class NoRows final : public Cursor {
 public:
  Result<bool> fetch(std::vector<std::optional<std::string>>&) override { return false; }
  Status discard() override { return {}; }
};

class TextCursor final : public Cursor {
 public:
  TextCursor(Conn& conn, MysqlResult result) : conn_(conn), result_(std::move(result)) {
    names_ = fieldNames(result_.get());
  }

  Result<bool> fetch(std::vector<std::optional<std::string>>& values) override {
    if (!result_) return false;
    MYSQL_ROW row = mysql_fetch_row(result_.get());
    // A null row means either the end or a failure, and only the connection's error number tells
    // them apart. Dropping the result makes later calls return false.
    if (!row) {
      result_.reset();
      if (mysql_errno(conn_.mysql()) != 0) return conn_.fail();
      return false;
    }
    // Values may contain NUL bytes, so their sizes come from here. A null pointer in the row is
    // SQL NULL, while an empty string has a pointer and length 0.
    const unsigned long* lengths = mysql_fetch_lengths(result_.get());
    values.resize(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (row[i]) {
        values[i].emplace(row[i], lengths[i]);
      } else {
        values[i].reset();
      }
    }
    return true;
  }

  Status discard() override {
    if (!result_) return {};
    while (mysql_fetch_row(result_.get())) {
    }
    result_.reset();
    if (mysql_errno(conn_.mysql()) != 0) return conn_.fail();
    return {};
  }

 private:
  Conn& conn_;
  MysqlResult result_;  // reset once the rows are used up
};

class StmtCursor final : public Cursor {
 public:
  StmtCursor(Conn& conn, MYSQL_STMT* stmt, MysqlResult meta) : conn_(conn), stmt_(stmt) {
    names_ = fieldNames(meta.get());
    const std::size_t n = names_.size();
    buffers_.assign(n, std::string(64, '\0'));
    lengths_.assign(n, 0);
    nulls_.assign(n, 0);
    binds_.assign(n, MYSQL_BIND{});
  }

  // Runs before the first fetch and again after a buffer has grown, because the library works from
  // its own copy of the binds and would otherwise keep writing to the old address.
  Status bind() {
    for (std::size_t i = 0; i < binds_.size(); ++i) {
      MYSQL_BIND& b = binds_[i];
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = buffers_[i].data();
      b.buffer_length = buffers_[i].size();
      b.length = &lengths_[i];
      b.is_null = &nulls_[i];
    }
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) return conn_.fail(stmt_);
    return {};
  }

  Result<bool> fetch(std::vector<std::optional<std::string>>& values) override {
    if (done_) return false;
    const int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA || rc == 1) {
      done_ = true;
      if (rc == 1) {
        // Taken before the result is freed, as freeing is itself a client call that can reset the
        // error.
        Error e = conn_.fail(stmt_);
        mysql_stmt_free_result(stmt_);
        return e;
      }
      mysql_stmt_free_result(stmt_);
      return false;
    }
    // 0 or MYSQL_DATA_TRUNCATED: a row came; values longer than their buffer
    // are fetched again into a buffer that fits, which also serves later rows.
    bool grown = false;
    values.resize(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (nulls_[i]) {
        values[i].reset();
        continue;
      }
      // For example, a 200-byte value meets the initial 64-byte buffer and its length is reported
      // as 200, so the buffer grows to 200 and the column is read again from offset 0. Exactly 64
      // bytes still fit.
      if (lengths_[i] > buffers_[i].size()) {
        buffers_[i].resize(lengths_[i]);
        MYSQL_BIND& b = binds_[i];
        b.buffer = buffers_[i].data();
        b.buffer_length = buffers_[i].size();
        if (mysql_stmt_fetch_column(stmt_, &b, static_cast<unsigned>(i), 0) != 0) {
          done_ = true;
          return conn_.fail(stmt_);
        }
        grown = true;
      }
      values[i].emplace(buffers_[i].data(), lengths_[i]);
    }
    if (grown) {
      if (Status s = bind(); !s) {
        done_ = true;
        return s.error();
      }
    }
    return true;
  }

  Status discard() override {
    if (done_) return {};
    done_ = true;
    int rc;
    do {
      rc = mysql_stmt_fetch(stmt_);
    } while (rc == 0 || rc == MYSQL_DATA_TRUNCATED);
    Status status;
    if (rc == 1) status = conn_.fail(stmt_);
    mysql_stmt_free_result(stmt_);
    return status;
  }

 private:
  Conn& conn_;
  MYSQL_STMT* stmt_;  // owned by conn_'s statement cache
  std::vector<std::string> buffers_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<MYSQL_BIND> binds_;
  // Once set, neither fetch nor discard touches the statement, which stays in the connection's
  // cache and may be executed again for another query.
  bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<Cursor>> startText(Conn& conn, std::string_view query) {
  MYSQL* mysql = conn.mysql();
  if (mysql_real_query(mysql, query.data(), query.size()) != 0) return conn.fail();
  // Checked before asking for a result, because mysql_use_result also returns null for a statement
  // without columns, which would look like a failure.
  if (mysql_field_count(mysql) == 0) return std::unique_ptr<Cursor>(std::make_unique<NoRows>());
  MysqlResult result(mysql_use_result(mysql));
  if (!result) return conn.fail();
  return std::unique_ptr<Cursor>(std::make_unique<TextCursor>(conn, std::move(result)));
}

Result<std::unique_ptr<Cursor>> startPrepared(Conn& conn, const std::string& query,
                                              const std::vector<std::string>& args) {
  auto prepared = conn.prepared(query);
  if (!prepared) return prepared.error();
  MYSQL_STMT* stmt = *prepared;

  // Binding takes no count and reads one entry per placeholder, so a shorter list would be read
  // past its end. Two placeholders with one argument stop here, before anything is executed.
  const unsigned expected = mysql_stmt_param_count(stmt);
  if (expected != args.size()) {
    return Error{fmt::format("Statement takes {} parameters, {} given", expected, args.size())};
  }
  std::vector<MYSQL_BIND> params(args.size(), MYSQL_BIND{});
  std::vector<unsigned long> lengths(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    lengths[i] = args[i].size();
    params[i].buffer_type = MYSQL_TYPE_STRING;
    params[i].buffer = const_cast<char*>(args[i].data());
    params[i].buffer_length = args[i].size();
    params[i].length = &lengths[i];
  }
  if (!params.empty() && mysql_stmt_bind_param(stmt, params.data()) != 0) return conn.fail(stmt);
  if (mysql_stmt_execute(stmt) != 0) return conn.fail(stmt);

  if (mysql_stmt_field_count(stmt) == 0) {
    return std::unique_ptr<Cursor>(std::make_unique<NoRows>());
  }
  MysqlResult meta(mysql_stmt_result_metadata(stmt));
  if (!meta) {
    Error e = conn.fail(stmt);
    // The statement stays cached on the connection, so its pending rows are freed here rather than
    // left to block the next command.
    mysql_stmt_free_result(stmt);
    return e;
  }
  auto cursor = std::make_unique<StmtCursor>(conn, stmt, std::move(meta));
  if (Status s = cursor->bind(); !s) {
    mysql_stmt_free_result(stmt);
    return s.error();
  }
  return std::unique_ptr<Cursor>(std::move(cursor));
}

}  // namespace tabrix::db
