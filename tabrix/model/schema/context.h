// The registry of loaded databases, carried in the request context.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "internal/error.h"
#include "internal/request_context.h"
#include "model/schema/database.h"

namespace tabrix::schema {

struct contextKeyTag {};
using contextKey = ContextKey<contextKeyTag>;

using Registry = std::map<DatabaseName, std::unique_ptr<Database>>;

// Holds a std::shared_ptr<Registry>: the context entry never changes, the
// registry it points to fills as databases load.
inline constexpr contextKey databaseKey{0};

// ctx with a new, empty registry.
RequestContext NewContext(const RequestContext& ctx);

// Builds the database and registers it in the registry of ctx, replacing (and
// destroying) any database registered under the same name. The result stays
// valid until then. A ctx without a registry is a programming error.
const Database& NewDatabase(const RequestContext& ctx, DatabaseName name, std::int64_t partitions,
                            std::vector<std::unique_ptr<Table>> tables);

// Calls f for each registered database, in no promised order, up to the first
// failure, which it returns. A ctx without a registry is a programming error.
Status EachDatabase(const RequestContext& ctx, const std::function<Status(const Database&)>& f);

}  // namespace tabrix::schema
