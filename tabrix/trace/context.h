// The trace sink of a run and an optional root event context, both carried in
// the request context; Trace hands an event to that sink.
#pragma once

#include <memory>

#include "internal/request_context.h"
#include "trace/event.h"
#include "trace/sink.h"

namespace tabrix::trace {

struct contextKeyTag {};
using contextKey = ContextKey<contextKeyTag>;

// Holds the Sink of the run.
inline constexpr contextKey sinkContextKey{0};
// Holds a std::shared_ptr<const EventContext> that replaces the context of
// every event traced through that request context.
inline constexpr contextKey rootContextKey{1};

// ctx with sink installed; all else ctx carries stays visible.
RequestContext InitializeContext(const RequestContext& ctx, Sink sink);

// Delivers evt to the sink of ctx on the calling thread. A ctx without a sink
// is a programming error and stops the process.
void Trace(const RequestContext& ctx, Event evt);

}  // namespace tabrix::trace
