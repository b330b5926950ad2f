// Where trace events go. A sink runs on the tracing thread and keeps no state.
#pragma once

#include <functional>

#include "trace/event.h"

namespace tabrix::trace {

using Sink = std::function<void(const Event&)>;

// Drops every event.
void QuietSink(const Event& e);

// Writes the event as one JSON line to standard error; a failed write is ignored.
void StdErrSink(const Event& e);

}  // namespace tabrix::trace
