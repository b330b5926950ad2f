// The registry of loaded databases in the request context: creation, registration, walk.
#include "model/schema/context.h"

#include <utility>

#include "internal/die.h"

namespace tabrix::schema {

namespace {

// Finds the registry through the context and fills or walks it; contexts derived from one
// NewContext result share the same registry, since the entry holds a shared_ptr.
Registry& RegistryOf(const RequestContext& ctx) {
  const auto* registry = ctx.Value<std::shared_ptr<Registry>>(databaseKey);
  if (registry == nullptr) internal::die("No database registry configured on context");
  return **registry;
}

}  // namespace

RequestContext NewContext(const RequestContext& ctx) {
  return ctx.With(databaseKey, std::make_shared<Registry>());
}

const Database& NewDatabase(const RequestContext& ctx, DatabaseName name, std::int64_t partitions,
                            std::vector<std::unique_ptr<Table>> tables) {
  Registry& registry = RegistryOf(ctx);
  auto db = newDatabase(std::move(name), partitions, std::move(tables));
  const Database& result = *db;
  // Moving db leaves the heap object in place, so result stays valid and can still supply the key.
  registry.insert_or_assign(result.Name(), std::move(db));
  return result;
}

Status EachDatabase(const RequestContext& ctx, const std::function<Status(const Database&)>& f) {
  // f must not re-register the database it is given, which would destroy it during the call.
  for (const auto& [name, db] : RegistryOf(ctx)) {
    if (Status s = f(*db); !s) return s;
  }
  return {};
}

}  // namespace tabrix::schema
