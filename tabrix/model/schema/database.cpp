// A database of the schema model: its tables, linked back to it, by name.
#include "model/schema/database.h"

#include <utility>

namespace tabrix::schema {

// Takes over the tables, points each one back at this object and files it under its name, the map
// that lookups and walks then use.
Database::Database(DatabaseName name, std::int64_t partitions,
                   std::vector<std::unique_ptr<schema::Table>> tables)
    : name_(std::move(name)), partitions_(partitions) {
  for (auto& t : tables) {
    t->database_ = this;
    TableName key = t->Name();
    // With a repeated name, the assignment destroys the earlier table.
    tables_.insert_or_assign(std::move(key), std::move(t));
  }
}

const Table* Database::Table(const TableName& name) const {
  const auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : it->second.get();
}

Status Database::EachTable(const std::function<Status(const schema::Table&)>& f) const {
  for (const auto& [name, t] : tables_) {
    if (Status s = f(*t); !s) return s;
  }
  return {};
}

std::unique_ptr<Database> newDatabase(DatabaseName name, std::int64_t partitions,
                                      std::vector<std::unique_ptr<Table>> tables) {
  // Built directly on the heap, so the address stored in the tables holds while the unique_ptr
  // changes hands.
  return std::make_unique<Database>(std::move(name), partitions, std::move(tables));
}

}  // namespace tabrix::schema
