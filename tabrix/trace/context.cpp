// The trace sink and root event context in the request context, and Trace itself.
#include "trace/context.h"

#include <utility>

#include "internal/die.h"

namespace tabrix::trace {

RequestContext InitializeContext(const RequestContext& ctx, Sink sink) {
  return ctx.With(sinkContextKey, std::move(sink));
}

void Trace(const RequestContext& ctx, Event evt) {
  const Sink* sink = ctx.Value<Sink>(sinkContextKey);
  if (sink == nullptr) internal::die("No sink configured on context");
  // A root context replaces the caller's context instead of extending it.
  if (const auto* root = ctx.Value<std::shared_ptr<const EventContext>>(rootContextKey)) {
    evt.Context = *root;
  }
  (*sink)(evt);
}

}  // namespace tabrix::trace
