// Table storage and distribution with their texts, and tables with their columns and indexes.
#include "model/schema/table.h"

#include <fmt/format.h>

#include <utility>

#include "internal/die.h"

namespace tabrix::schema {

// Turns storage and distribution values into text, reads storage back from the server's spelling,
// and builds tables that own their columns and indexes. The constructor first takes over both
// vectors, then links each child back to the table and fills the name map. NewTable applies the
// options after that. Lookup by name goes through the map, while iteration goes through the owning
// vectors and so keeps their order.
std::string_view String(TableStorage s) {
  switch (s) {
    case TableStorage::RowStore:
      return "RowStore";
    case TableStorage::ColumnStore:
      return "ColumnStore";
    // Reached by the zero enumerator and by any integer cast to the type. No return follows the
    // switch, so this call must not return.
    default:
      internal::die(fmt::format("Illegal TableStorage value {}", static_cast<std::int64_t>(s)));
  }
}

std::string MarshalJSON(TableStorage s) {
  // Plain quoting is enough because the two possible names hold nothing that JSON would need
  // escaped.
  return fmt::format("\"{}\"", String(s));
}

// These spellings differ from what String returns, so the two do not round-trip: "RowStore" is an
// error here.
Result<TableStorage> tableStorageFromString(std::string_view s) {
  if (s == "COLUMNSTORE") return TableStorage::ColumnStore;
  if (s == "INMEMORY_ROWSTORE") return TableStorage::RowStore;
  return Error{fmt::format("Unknown table storage {}", s)};
}

std::string_view String(TableDistribution d) {
  switch (d) {
    case TableDistribution::Reference:
      return "Reference";
    case TableDistribution::Partitioned:
      return "Partitioned";
    default:
      internal::die(
          fmt::format("Illegal TableDistribution value {}", static_cast<std::int64_t>(d)));
  }
}

std::string MarshalJSON(TableDistribution d) {
  return fmt::format("\"{}\"", String(d));
}

Table::Table(TableName name, TableStorage storage, TableDistribution distribution,
             std::vector<std::unique_ptr<schema::Column>> columns,
             std::vector<std::unique_ptr<Index>> indices)
    : name_(std::move(name)),
      indices_(std::move(indices)),
      storage_(storage),
      distribution_(distribution),
      orderedColumns_(std::move(columns)) {
  // Reads the member because the parameter has been moved from by now.
  for (const auto& c : orderedColumns_) {
    c->table_ = this;
    // With two columns named "a", the map ends up pointing at the second, yet orderedColumns_
    // keeps both and EachColumn visits both.
    columns_.insert_or_assign(c->Name(), c.get());
  }
  for (const auto& i : indices_) i->table_ = this;
}

std::unique_ptr<Table> NewTable(TableName name, TableStorage storage,
                                TableDistribution distribution,
                                std::vector<std::unique_ptr<Column>> columns,
                                std::vector<std::unique_ptr<Index>> indices,
                                std::vector<TableOption> options) {
  auto t = std::make_unique<Table>(std::move(name), storage, distribution, std::move(columns),
                                   std::move(indices));
  // If two options set the same field, the later one wins.
  for (const TableOption& option : options) option(*t);
  return t;
}

const Column* Table::Column(const ColumnName& c) const {
  const auto it = columns_.find(c);
  return it == columns_.end() ? nullptr : it->second;
}

Status Table::EachColumn(const std::function<Status(const schema::Column&)>& f) const {
  for (const auto& c : orderedColumns_) {
    if (Status s = f(*c); !s) return s;
  }
  return {};
}

Status Table::EachIndex(const std::function<Status(const Index&)>& f) const {
  for (const auto& i : indices_) {
    if (Status s = f(*i); !s) return s;
  }
  return {};
}

}  // namespace tabrix::schema
