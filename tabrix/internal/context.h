// The strictness flag of a run, carried in the request context.
#pragma once

#include "internal/request_context.h"

namespace tabrix::internal {

struct contextKeyTag {};
using contextKey = ContextKey<contextKeyTag>;

// Holds a bool: whether otherwise-survivable errors should be treated as fatal.
inline constexpr contextKey strictKey{0};

// ctx with the strictness flag set to strict.
RequestContext Strict(const RequestContext& ctx, bool strict);

}  // namespace tabrix::internal
