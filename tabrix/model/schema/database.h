// A database: its name, partition count and tables by name.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "internal/error.h"
#include "model/schema/names.h"
#include "model/schema/table.h"

namespace tabrix::schema {

class Database {
 public:
  // Owns the given tables and links them here; of several tables with one name
  // the last is kept. Tables link back by address, so a database never moves.
  Database(DatabaseName name, std::int64_t partitions,
           std::vector<std::unique_ptr<schema::Table>> tables);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const DatabaseName& Name() const { return name_; }
  std::int64_t Partitions() const { return partitions_; }

  // The table of that name, or null.
  const schema::Table* Table(const TableName& name) const;

  // Calls f for each table, in no promised order, up to the first failure,
  // which it returns.
  Status EachTable(const std::function<Status(const schema::Table&)>& f) const;

 private:
  DatabaseName name_;
  std::int64_t partitions_;
  std::map<TableName, std::unique_ptr<schema::Table>> tables_;
};

// A database that is not registered anywhere.
std::unique_ptr<Database> newDatabase(DatabaseName name, std::int64_t partitions,
                                      std::vector<std::unique_ptr<Table>> tables);

}  // namespace tabrix::schema
