// Trace settings of the command line: how verbose the run is and whether it is
// strict. Initialize turns them into the request context of the run.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/command.h"
#include "internal/error.h"
#include "internal/request_context.h"
#include "trace/sink.h"

namespace tabrix::cmd {

inline constexpr std::int64_t defaultVerbosity = 0;

// Help text of --strict.
inline constexpr const char* strictDoc =
    "Enforce strict error checking on otherwise-survivable errors";

struct TraceArgs {
  std::int64_t Verbose = 0;  // 0: quiet; any positive level writes every event
  std::string Sink;          // reserved: no flag sets it, nothing reads it
  std::string Config;        // reserved: no flag sets it, nothing reads it
  bool Strict = false;

  // Registers --verbose/-v and --strict, bound to Verbose and Strict.
  void Flags(Command& cmd);

  // The sink for Verbose, or the error for a negative level.
  Result<trace::Sink> chooseSink() const;

  // ctx with the chosen sink and the strictness flag installed.
  Result<RequestContext> Initialize(const RequestContext& ctx) const;
};

}  // namespace tabrix::cmd
