// Trace flags, and the choice of the trace sink from the verbosity level.
#include "cmd/sink.h"

#include "internal/context.h"
#include "trace/context.h"

namespace tabrix::cmd {

void TraceArgs::Flags(Command& cmd) {
  FlagSet& f = cmd.PersistentFlags();
  f.Int64(&Verbose, "verbose", 'v', defaultVerbosity,
          "Set verbosity level for stdout logging (0 = no logging, 5 = maximum logging)");
  f.Bool(&Strict, "strict", 0, false, strictDoc);
}

Result<trace::Sink> TraceArgs::chooseSink() const {
  if (Verbose < 0) return Error{"Verbosity level must be >= 0"};
  // Levels are not graded: any positive level writes every event.
  if (Verbose == 0) return trace::Sink(trace::QuietSink);
  return trace::Sink(trace::StdErrSink);
}

Result<RequestContext> TraceArgs::Initialize(const RequestContext& ctx) const {
  Result<trace::Sink> sink = chooseSink();
  if (!sink) return sink.error();
  return internal::Strict(trace::InitializeContext(ctx, std::move(sink.value())), Strict);
}

}  // namespace tabrix::cmd
