// tabrix: prints the schema of one Tessel database. The entry builds the
// command and its flags; the run function loads the database and prints the
// report, or fails with the error's text and status 2.
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/command.h"
#include "cmd/connection.h"
#include "cmd/report.h"
#include "cmd/sink.h"
#include "cmd/version.h"
#include "internal/error.h"
#include "internal/request_context.h"
#include "internal/version.h"
#include "model/schema/context.h"
#include "model/schema/load.h"

namespace tabrix {
namespace {

// Writes s to standard output and makes sure it got there: a report that was
// lost must not end with status 0.
Status WriteOut(std::string_view s) {
  if (std::fwrite(s.data(), 1, s.size(), stdout) != s.size() || std::fflush(stdout) != 0) {
    return Error{fmt::format("write /dev/stdout: {}", std::strerror(errno))};
  }
  return {};
}

Status Run(const cmd::ConnectionArgs& connectionArgs, const cmd::TraceArgs& traceArgs,
           const cmd::VersionArgs& versionArgs, const std::vector<std::string>& args) {
  if (versionArgs.Version) return WriteOut(cmd::VersionLines());
  if (args.size() != 1) {
    return Error{"Must provide exactly one argument: the database to optimize"};
  }
  Result<RequestContext> traced = traceArgs.Initialize(RequestContext());
  if (!traced) return traced.error();
  Result<db::Database> db = connectionArgs.Connect(*traced);
  if (!db) return db.error();
  const RequestContext ctx = schema::NewContext(*traced);
  if (Status s = schema::Load(ctx, *db, args[0]); !s) return s;
  // Nothing reaches standard output before the whole load has succeeded.
  return WriteOut(cmd::Report(ctx));
}

}  // namespace
}  // namespace tabrix

int main(int argc, char** argv) {
  using namespace tabrix;
  cmd::ConnectionArgs connectionArgs;
  cmd::TraceArgs traceArgs;
  cmd::VersionArgs versionArgs;
  const std::string description = fmt::format(
      "tabrix (v{}) is a utility for finding optimized Tessel configurations", internal::Version);
  cmd::Command rootCmd("tabrix <database>", description, [&](const std::vector<std::string>& args) {
    return Run(connectionArgs, traceArgs, versionArgs, args);
  });
  connectionArgs.Flags(rootCmd);
  traceArgs.Flags(rootCmd);
  versionArgs.Flags(rootCmd);
  return rootCmd.Execute(cmd::ArgumentsAfterName(argc, argv), stdout, stderr);
}
