// The schema loader: catalogue queries, model building and the keys read out of
// the definition text.
#include "model/schema/load.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "internal/die.h"
#include "internal/json.h"
#include "model/schema/column.h"
#include "model/schema/context.h"
#include "model/schema/table.h"
#include "model/schema/table_options.h"
#include "trace/context.h"

namespace tabrix::schema {
namespace {

// The catalogue queries. Every value travels as a bound parameter of a
// prepared statement, never inside the text.
constexpr std::string_view kDatabaseList =
    "SELECT database_name, num_partitions\n\t\tFROM information_schema.distributed_databases";
constexpr std::string_view kTableList =
    "SELECT table_name, distributed, storage_type, table_type\n\t\t\tFROM "
    "information_schema.tables WHERE table_schema = ?";
constexpr std::string_view kColumnList =
    "SELECT column_name, column_type, is_nullable\n\t\tFROM information_schema.columns "
    "WHERE\n\t\ttable_schema = ? AND\n\t\ttable_name = ?";
constexpr std::string_view kIndexList =
    "SELECT DISTINCT index_name, index_type\n\t\tFROM information_schema.statistics "
    "WHERE\n\t\ttable_schema = ? AND table_name = ?";
constexpr std::string_view kIndexColumns =
    "SELECT DISTINCT column_name, seq_in_index FROM information_schema.statistics\n\t\tWHERE "
    "table_schema = ? AND table_name = ? AND index_name = ?\n\t\tORDER BY seq_in_index ASC";

// name as an identifier of the statements that cannot take parameters: in back
// quotes, with every back quote inside doubled.
std::string quoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

// Calls f on every row up to the first failure. The end of the rows counts as
// the end of the list only when stepping ended cleanly: a connection lost in
// the middle of a result fails the load instead of shortening the schema.
// Whatever the outcome, the rows close when their owner leaves its scope.
template <class F>
Status eachRow(db::Rows& rows, F&& f) {
  for (;;) {
    Result<bool> more = rows.Next();
    if (!more) return more.error();
    if (!*more) return {};
    if (Status s = f(rows); !s) return s;
  }
}

// The data of a "table-schema-loaded" event: {"TableName": name}.
struct tableLoaded {
  TableName name;
};

void WriteJson(internal::JsonWriter& w, const tableLoaded& t) {
  w.BeginObject();
  w.Key("TableName");
  w.String(t.name.String());
  w.EndObject();
}

// The patterns read definition texts byte by byte (Latin-1), whatever their
// encoding: "." is any byte but a line feed, so a match stays within one line
// and a carriage return is an ordinary byte.
class DefinitionPatterns {
 public:
  DefinitionPatterns()
      : shardKey_(R"(SHARD KEY `.+` \((.*)\))", options()),
        sortKey_(R"(KEY `.+` \((.*)\) USING CLUSTERED COLUMNSTORE)", options()),
        segmentRows_(R"(COLUMNSTORE_SEGMENT_ROWS=(\d+))", options()) {
    for (const RE2* re : {&shardKey_, &sortKey_, &segmentRows_}) {
      // The patterns are constants: one that does not compile is a bug here.
      if (!re->ok()) internal::die(fmt::format("bad definition pattern: {}", re->error()));
    }
  }

  const RE2& shardKey() const { return shardKey_; }
  const RE2& sortKey() const { return sortKey_; }
  const RE2& segmentRows() const { return segmentRows_; }

 private:
  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }

  RE2 shardKey_;
  RE2 sortKey_;
  RE2 segmentRows_;
};

// Compiled on first use, then only read.
const DefinitionPatterns& patterns() {
  static const DefinitionPatterns compiled;
  return compiled;
}

// The column names of a key list such as "`a`,`b`": every piece between commas
// counts, empty ones too, and loses its first and last character (the back
// quotes). A piece too short to have both (an empty piece, or a single
// character) is kept as it stands: the column count still matches the list and
// nothing of the text is dropped.
std::vector<ColumnName> keyColumns(std::string_view list) {
  std::vector<ColumnName> columns;
  if (list.empty()) return columns;
  for (;;) {
    const size_t comma = list.find(',');
    std::string_view piece = list.substr(0, comma);
    if (piece.size() >= 2) piece = piece.substr(1, piece.size() - 2);
    columns.emplace_back(std::string(piece));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return columns;
}

std::unique_ptr<Index> extractKey(std::string_view createTable, const RE2& pattern,
                                  IndexKind kind) {
  re2::StringPiece list;
  std::vector<ColumnName> columns;
  if (RE2::PartialMatch(re2::StringPiece(createTable.data(), createTable.size()), pattern, &list)) {
    columns = keyColumns(std::string_view(list.data(), list.size()));
  }
  return NewIndex(IndexName(), std::move(columns), kind);
}

}  // namespace

std::unique_ptr<Index> extractShardKey(std::string_view createTable) {
  return extractKey(createTable, patterns().shardKey(), IndexKind::ShardKey);
}

std::unique_ptr<Index> extractSortKey(std::string_view createTable) {
  return extractKey(createTable, patterns().sortKey(), IndexKind::SortKey);
}

Result<std::int64_t> extractSegmentSize(std::string_view createTable) {
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(createTable.data(), createTable.size()),
                         patterns().segmentRows(), &digits)) {
    return defaultSegmentSize;
  }
  std::int64_t rows = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), rows);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    // Only ASCII digits match, so the one way to fail is a number too large;
    // the message has the form of the flag parser's number errors.
    return Error{fmt::format("strconv.ParseInt: parsing \"{}\": value out of range",
                             std::string_view(digits.data(), digits.size()))};
  }
  return rows;
}

namespace {

Result<std::string> showCreateTable(const db::Database& db, const DatabaseName& databaseName,
                                    const TableName& tableName) {
  Result<db::Row> row = db.QueryRow("SHOW CREATE TABLE " + quoteIdentifier(databaseName.String()) +
                                    "." + quoteIdentifier(tableName.String()));
  if (!row) return row.error();
  // The first column repeats the table's name; it is read only to be checked.
  if (Result<std::string> name = row->Text(0); !name) return name.error();
  return row->Text(1);
}

Result<std::unique_ptr<Index>> loadIndex(const db::Database& db, const DatabaseName& databaseName,
                                         const TableName& tableName, IndexName name,
                                         IndexKind kind) {
  Result<db::Rows> rows =
      db.Query(kIndexColumns, {databaseName.String(), tableName.String(), name.String()});
  if (!rows) return rows.error();
  std::vector<ColumnName> columns;
  Status s = eachRow(*rows, [&](db::Rows& r) -> Status {
    Result<std::string> column = r.Text(0);
    if (!column) return column.error();
    // The key order comes from the query's ORDER BY; the number itself is only checked.
    if (Result<std::int64_t> seq = r.Int64(1); !seq) return seq.error();
    columns.emplace_back(std::move(*column));
    return {};
  });
  if (!s) return s.error();
  return NewIndex(std::move(name), std::move(columns), kind);
}

Result<std::vector<std::unique_ptr<Index>>> loadIndices(const db::Database& db,
                                                        const DatabaseName& databaseName,
                                                        const TableName& tableName,
                                                        TableStorage storage) {
  std::vector<std::unique_ptr<Index>> indices;
  bool foundShardKey = false;
  {
    Result<db::Rows> rows = db.Query(kIndexList, {databaseName.String(), tableName.String()});
    if (!rows) return rows.error();
    Status s = eachRow(*rows, [&](db::Rows& r) -> Status {
      Result<std::string> name = r.Text(0);
      if (!name) return name.error();
      Result<std::string> type = r.Text(1);
      if (!type) return type.error();
      Result<IndexKind> kind = indexKindFromString(*type);
      if (!kind) return kind.error();
      auto index = loadIndex(db, databaseName, tableName, IndexName(std::move(*name)), *kind);
      if (!index) return index.error();
      if (*kind == IndexKind::ShardKey) foundShardKey = true;
      indices.push_back(std::move(*index));
      return {};
    });
    if (!s) return s.error();
  }
  // Fetched for every table, although only a columnstore table uses it.
  Result<std::string> createTable = showCreateTable(db, databaseName, tableName);
  if (!createTable) return createTable.error();
  if (storage == TableStorage::ColumnStore) {
    if (!foundShardKey) indices.push_back(extractShardKey(*createTable));
    indices.push_back(extractSortKey(*createTable));
  }
  return indices;
}

Result<std::vector<std::unique_ptr<Column>>> loadColumns(const db::Database& db,
                                                         const DatabaseName& databaseName,
                                                         const TableName& tableName) {
  Result<db::Rows> rows = db.Query(kColumnList, {databaseName.String(), tableName.String()});
  if (!rows) return rows.error();
  std::vector<std::unique_ptr<Column>> columns;
  Status s = eachRow(*rows, [&](db::Rows& r) -> Status {
    Result<std::string> name = r.Text(0);
    if (!name) return name.error();
    Result<std::string> type = r.Text(1);
    if (!type) return type.error();
    Result<std::string> nullable = r.Text(2);
    if (!nullable) return nullable.error();
    if (*nullable == "YES") *type += " NULL";
    columns.push_back(NewColumn(ColumnName(std::move(*name)), SQLType(std::move(*type))));
    return {};
  });
  if (!s) return s.error();
  return columns;
}

Result<std::vector<std::unique_ptr<Table>>> loadTables(const RequestContext& ctx,
                                                       const db::Database& db,
                                                       const DatabaseName& name) {
  Result<db::Rows> rows = db.Query(kTableList, {name.String()});
  if (!rows) return rows.error();
  std::vector<std::unique_ptr<Table>> tables;
  Status s = eachRow(*rows, [&](db::Rows& r) -> Status {
    Result<std::string> tableText = r.Text(0);
    if (!tableText) return tableText.error();
    Result<std::int64_t> distributed = r.Int64(1);
    if (!distributed) return distributed.error();
    Result<std::string> storageText = r.Text(2);
    if (!storageText) return storageText.error();
    Result<std::string> tableType = r.Text(3);
    if (!tableType) return tableType.error();
    if (*tableType == "VIEW") return {};

    Result<TableStorage> storage = tableStorageFromString(*storageText);
    if (!storage) return storage.error();
    const TableDistribution distribution =
        *distributed != 0 ? TableDistribution::Partitioned : TableDistribution::Reference;
    TableName tableName(std::move(*tableText));

    auto columns = loadColumns(db, name, tableName);
    if (!columns) return columns.error();
    auto indices = loadIndices(db, name, tableName, *storage);
    if (!indices) return indices.error();
    std::vector<TableOption> options;
    if (*storage == TableStorage::ColumnStore) {
      Result<std::string> createTable = showCreateTable(db, name, tableName);
      if (!createTable) return createTable.error();
      Result<std::int64_t> segmentSize = extractSegmentSize(*createTable);
      if (!segmentSize) return segmentSize.error();
      options.push_back(WithSegmentSize(*segmentSize));
    }
    tables.push_back(NewTable(tableName, *storage, distribution, std::move(*columns),
                              std::move(*indices), std::move(options)));
    trace::Trace(ctx, trace::Event{"table-schema-loaded", tableLoaded{std::move(tableName)}, {}});
    return {};
  });
  if (!s) return s.error();
  return tables;
}

}  // namespace

Status Load(const RequestContext& ctx, const db::Database& db, std::string_view database) {
  // Selecting the database proves it exists; later statements name it themselves.
  if (Status s = db.Exec("USE " + quoteIdentifier(database)); !s) return s;
  Result<db::Rows> rows = db.Query(kDatabaseList);
  if (!rows) return rows.error();
  return eachRow(*rows, [&](db::Rows& r) -> Status {
    Result<std::string> text = r.Text(0);
    if (!text) return text.error();
    Result<std::int64_t> partitions = r.Int64(1);
    if (!partitions) return partitions.error();
    if (*text != database) return {};
    DatabaseName name(std::move(*text));
    auto tables = loadTables(ctx, db, name);
    if (!tables) return tables.error();
    // Registered only now that every table has loaded.
    NewDatabase(ctx, std::move(name), *partitions, std::move(*tables));
    return {};
  });
}

}  // namespace tabrix::schema
