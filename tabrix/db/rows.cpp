// Result rows: stepping, column conversion and giving the connection back.
#include "db/rows.h"

#include <fmt/format.h>

#include <charconv>

#include "db/conn.h"
#include "db/cursor.h"
#include "db/pool.h"

namespace tabrix::db {
namespace {

// Turns fetched cells into text or integers and hands the connection back once the result is
// finished. Next has the cursor fill the single row buffer, and the column readers of Rows use it
// only while onRow_ is set. The end of the rows, a failed fetch, Close and destruction all go
// through release(). A null cursor_ then marks the result as finished, so further calls to Next or
// Close return at once.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Row::Row(std::shared_ptr<const std::vector<std::string>> names,
         std::vector<std::optional<std::string>> values)
    : names_(std::move(names)), values_(std::move(values)) {}

// The returned pointer refers into values_, so it must be used before the next fetch overwrites
// the row. type only feeds the error message.
Result<const std::string*> Row::value(std::size_t column, std::string_view type) const {
  if (column >= values_.size()) {
    return Error{fmt::format("sql: column index {} out of range: the result has {} columns", column,
                             values_.size())};
  }
  if (!values_[column]) {
    return Error{fmt::format(
        "sql: Scan error on column index {}, name {}: converting NULL to {} is unsupported", column,
        quoted((*names_)[column]), type)};
  }
  return &*values_[column];
}

Result<std::string> Row::Text(std::size_t column) const {
  auto v = value(column, "string");
  if (!v) return v.error();
  return **v;
}

Result<std::int64_t> Row::Int64(std::size_t column) const {
  auto v = value(column, "int64");
  if (!v) return v.error();
  const std::string& s = **v;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it cannot use, so end is compared too: "12a" yields 12
  // but is refused. Empty text fails through ec.
  if (ec == std::errc() && end == s.data() + s.size()) return n;
  const char* why =
      ec == std::errc::result_out_of_range ? "is out of the int64 range" : "is not an integer";
  return Error{fmt::format("sql: Scan error on column index {}, name {}: {} {}", column,
                           quoted((*names_)[column]), quoted(s), why)};
}

Rows::Rows(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, std::unique_ptr<Cursor> cursor)
    : pool_(std::move(pool)), conn_(std::move(conn)), cursor_(std::move(cursor)) {
  row_.names_ = std::make_shared<const std::vector<std::string>>(cursor_->names());
}

Rows::Rows(Rows&& other) noexcept = default;

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    // A destructor-like close: whoever needs its error calls close() first.
    (void)Close();
    // Moved only after Close(), which needs the old pool_ to return the old connection.
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    cursor_ = std::move(other.cursor_);
    row_ = std::move(other.row_);
    onRow_ = std::exchange(other.onRow_, false);
  }
  return *this;
}

Rows::~Rows() {
  (void)Close();
}

Result<bool> Rows::Next() {
  onRow_ = false;
  if (!cursor_) return false;
  Result<bool> got = cursor_->fetch(row_.values_);
  if (!got || !*got) {
    release();
    return got;
  }
  onRow_ = true;
  return true;
}

Status Rows::noCurrentRow() const {
  return Error{"sql: no current row"};
}

Result<std::string> Rows::Text(std::size_t column) const {
  if (!onRow_) return noCurrentRow().error();
  return row_.Text(column);
}

Result<std::int64_t> Rows::Int64(std::size_t column) const {
  if (!onRow_) return noCurrentRow().error();
  return row_.Int64(column);
}

Status Rows::Close() {
  onRow_ = false;
  if (!cursor_) return {};
  // Has to precede release(), which destroys the cursor; the status is kept so that the connection
  // goes back even when discarding fails.
  Status status = cursor_->discard();
  release();
  return status;
}

void Rows::release() {
  // The cursor goes first because, once pooled, the connection may be taken by another thread.
  cursor_.reset();
  if (pool_ && conn_) pool_->release(std::move(conn_));
  conn_.reset();
}

}  // namespace tabrix::db
