// Index kinds with their model and server texts, and indexes of the schema model.
#include "model/schema/index.h"

#include <fmt/format.h>

#include <utility>

#include "internal/die.h"

namespace tabrix::schema {

namespace {

struct KindText {
  IndexKind kind;
  std::string_view text;        // the model's own text form
  std::string_view serverText;  // the server's index type text
};

constexpr KindText kKinds[] = {
    {IndexKind::OrderedIndex, "Ordered", "BTREE"},
    {IndexKind::ColumnstoreHashIndex, "ColumnstoreHash", "COLUMNSTORE HASH"},
    {IndexKind::HashIndex, "Hash", "HASH"},
    {IndexKind::ShardKey, "Shard", "SHARD"},
    {IndexKind::FullText, "FullText", "FULLTEXT"},
    {IndexKind::SortKey, "SortKey", "CLUSTERED COLUMNSTORE"},
};

}  // namespace

std::string_view String(IndexKind k) {
  for (const KindText& t : kKinds) {
    if (t.kind == k) return t.text;
  }
  // The second number has always read 5; scripts may match the message.
  internal::die(fmt::format("Unknown index type {} {}", static_cast<std::int64_t>(k), 5));
}

std::string MarshalJSON(IndexKind k) {
  return fmt::format("\"{}\"", String(k));
}

Result<IndexKind> indexKindFromString(std::string_view s) {
  for (const KindText& t : kKinds) {
    if (t.serverText == s) return t.kind;
  }
  return Error{fmt::format("Unknown index type {}", s)};
}

Index::Index(IndexName name, std::vector<ColumnName> columns, IndexKind kind)
    : name_(std::move(name)), columns_(std::move(columns)), kind_(kind) {}

std::unique_ptr<Index> NewIndex(IndexName name, std::vector<ColumnName> columns, IndexKind kind) {
  return std::make_unique<Index>(std::move(name), std::move(columns), kind);
}

}  // namespace tabrix::schema
