// An index of a table: its name, kind and key columns, and a link back to the
// table that owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error.h"
#include "model/schema/names.h"

namespace tabrix::schema {

class Table;

enum class IndexKind : std::int64_t {
  invalidIndexKind = 0,
  OrderedIndex = 1,
  ColumnstoreHashIndex = 2,
  HashIndex = 3,
  ShardKey = 4,
  FullText = 5,
  SortKey = 6,
};

// "Ordered", "ColumnstoreHash", "Hash", "Shard", "FullText" or "SortKey".
// Any other value is a programming error and stops the process.
std::string_view String(IndexKind k);
// The text form in double quotes.
std::string MarshalJSON(IndexKind k);
// Maps the server's index type text, exactly as written.
Result<IndexKind> indexKindFromString(std::string_view s);

class Index {
 public:
  Index(IndexName name, std::vector<ColumnName> columns, IndexKind kind);
  // The table links to its indexes by address.
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  const IndexName& Name() const { return name_; }
  // The owning table; null until the index is given to NewTable.
  const schema::Table* Table() const { return table_; }
  // Key columns in key order; possibly none.
  const std::vector<ColumnName>& Columns() const { return columns_; }
  IndexKind Kind() const { return kind_; }

 private:
  friend class schema::Table;

  IndexName name_;
  const schema::Table* table_ = nullptr;
  std::vector<ColumnName> columns_;
  IndexKind kind_;
};

// A detached index.
std::unique_ptr<Index> NewIndex(IndexName name, std::vector<ColumnName> columns, IndexKind kind);

}  // namespace tabrix::schema
