// The schema loader: reads one database's schema from the server's catalogue
// into the model, deriving the shard key, the columnstore sort key and the
// segment size from each table's definition text.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "db/database.h"
#include "internal/error.h"
#include "internal/request_context.h"
#include "model/schema/index.h"

namespace tabrix::schema {

// Reads the schema of the database named `database` (byte for byte) and
// registers it in the registry of ctx, tracing "table-schema-loaded" per table.
// ctx must carry a trace sink and a registry. A database the catalogue does not
// list registers nothing and is no failure; on any failure nothing of the
// database is registered.
Status Load(const RequestContext& ctx, const db::Database& db, std::string_view database);

// Rows per columnstore segment when the definition sets none.
inline constexpr std::int64_t defaultSegmentSize = 1024000;

// The unnamed ShardKey index of the definition's SHARD KEY clause; no columns
// when there is no such clause or its list is empty.
std::unique_ptr<Index> extractShardKey(std::string_view createTable);

// The unnamed SortKey index of the definition's clustered columnstore key; no
// columns when there is no such clause or its list is empty.
std::unique_ptr<Index> extractSortKey(std::string_view createTable);

// COLUMNSTORE_SEGMENT_ROWS of the definition, or defaultSegmentSize; an error
// when the digits do not fit a signed 64-bit integer.
Result<std::int64_t> extractSegmentSize(std::string_view createTable);

}  // namespace tabrix::schema
