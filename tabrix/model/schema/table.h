// A table: its storage and distribution, its columns in their given order (and
// by name), its indexes in order, and a link back to the owning database.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error.h"
#include "model/schema/column.h"
#include "model/schema/index.h"
#include "model/schema/names.h"
#include "model/schema/table_options.h"

namespace tabrix::schema {

class Database;

enum class TableStorage : std::int64_t {
  invalidTableStorage = 0,
  RowStore = 1,
  ColumnStore = 2,
};

enum class TableDistribution : std::int64_t {
  invalidTableDistribution = 0,
  Reference = 1,
  Partitioned = 2,
};

// "RowStore" or "ColumnStore"; any other value stops the process.
std::string_view String(TableStorage s);
std::string MarshalJSON(TableStorage s);
// "COLUMNSTORE" or "INMEMORY_ROWSTORE", exactly as written.
Result<TableStorage> tableStorageFromString(std::string_view s);

// "Reference" or "Partitioned"; any other value stops the process.
std::string_view String(TableDistribution d);
std::string MarshalJSON(TableDistribution d);

class Table {
 public:
  // Owns the given columns and indexes, in the given order, and links them here.
  // They link back by address, so a table never moves.
  Table(TableName name, TableStorage storage, TableDistribution distribution,
        std::vector<std::unique_ptr<schema::Column>> columns,
        std::vector<std::unique_ptr<Index>> indices);
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const TableName& Name() const { return name_; }
  // The owning database; null until the table is given to a database.
  const schema::Database* Database() const { return database_; }
  TableStorage Storage() const { return storage_; }
  TableDistribution Distribution() const { return distribution_; }
  std::int64_t SegmentSize() const { return segmentSize_; }

  // The column of that name (the last given, if several share it), or null.
  const schema::Column* Column(const ColumnName& c) const;

  // Call f for each column in the given order, or each index in order, up to the
  // first failure, which they return.
  Status EachColumn(const std::function<Status(const schema::Column&)>& f) const;
  Status EachIndex(const std::function<Status(const Index&)>& f) const;

 private:
  friend class schema::Database;
  friend TableOption WithSegmentSize(std::int64_t segmentSize);

  TableName name_;
  const schema::Database* database_ = nullptr;
  // Refers to the columns that orderedColumns_ owns.
  std::map<ColumnName, const schema::Column*> columns_;
  std::vector<std::unique_ptr<Index>> indices_;
  TableStorage storage_;
  TableDistribution distribution_;
  std::vector<std::unique_ptr<schema::Column>> orderedColumns_;
  std::int64_t segmentSize_ = 0;
};

// Builds a table that owns the given columns and indexes (in the given order)
// and links them to it, then applies the options in order.
std::unique_ptr<Table> NewTable(TableName name, TableStorage storage,
                                TableDistribution distribution,
                                std::vector<std::unique_ptr<Column>> columns,
                                std::vector<std::unique_ptr<Index>> indices,
                                std::vector<TableOption> options);

}  // namespace tabrix::schema
