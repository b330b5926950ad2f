// The strictness flag, set in a derived request context.
#include "internal/context.h"

namespace tabrix::internal {

RequestContext Strict(const RequestContext& ctx, bool strict) {
  return ctx.With(strictKey, strict);
}

}  // namespace tabrix::internal
