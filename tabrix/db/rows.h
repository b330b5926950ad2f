// Rows of a statement's result, read column by column as text or integers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/error.h"

namespace tabrix::db {

class Conn;
class Cursor;
class Pool;

// One row's values with the result's column names.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> names,
      std::vector<std::optional<std::string>> values);

  std::size_t Size() const { return values_.size(); }

  // The value of the column at this position. NULL is an error naming the column.
  Result<std::string> Text(std::size_t column) const;
  // The same, as a decimal signed 64-bit integer.
  Result<std::int64_t> Int64(std::size_t column) const;

 private:
  friend class Rows;
  Result<const std::string*> value(std::size_t column, std::string_view type) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<std::optional<std::string>> values_;
};

// An open result set. It holds its connection until it is read to the end or
// closed, so statements issued meanwhile run on other connections.
class Rows {
 public:
  Rows(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, std::unique_ptr<Cursor> cursor);
  Rows(Rows&& other) noexcept;
  Rows& operator=(Rows&& other) noexcept;
  ~Rows();

  // Steps to the next row: true when there is one, false at the true end of the
  // rows, an Error when stepping stopped on one (the list is then incomplete).
  // After false or an Error the connection is already given back.
  Result<bool> Next();

  // Columns of the current row, see Row.
  Result<std::string> Text(std::size_t column) const;
  Result<std::int64_t> Int64(std::size_t column) const;
  const Row& Current() const { return row_; }

  // Gives the connection back; rows not read are read and dropped first, and an
  // error met while doing so is returned. Closing twice is harmless.
  Status Close();

 private:
  Status noCurrentRow() const;
  void release();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  // After conn_: the cursor refers to the connection and goes first.
  std::unique_ptr<Cursor> cursor_;
  Row row_;
  bool onRow_ = false;
};

}  // namespace tabrix::db
