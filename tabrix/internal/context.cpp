#include "internal/context.h"

namespace tabrix::internal {

RequestContext Strict(const RequestContext& ctx, bool strict) {
  return ctx.With(strictKey, strict);
}

}  // namespace tabrix::internal
