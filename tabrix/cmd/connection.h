// Connection settings of the command line, and Connect, which turns them into
// the database handle without connecting yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "cmd/command.h"
#include "db/database.h"
#include "internal/error.h"
#include "internal/json.h"
#include "internal/request_context.h"

namespace tabrix::cmd {

struct ConnectionArgs {
  std::string Host;
  std::string User;
  std::string Password;  // never traced
  std::int64_t Port = 0;
  std::string PasswordFile;
  std::optional<std::chrono::nanoseconds> Timeout;  // no flag: set only by code

  // Registers --host/-H, --password/-P, --port/-p, --user/-u and --password-file.
  void Flags(Command& cmd);

  // Traces "database-connecting" with these settings, works out the password
  // and opens the handle. Nothing reaches the server until the first statement.
  Result<db::Database> Connect(const RequestContext& ctx) const;
};

// The settings as traced: Host, User, Port, PasswordFile and Timeout (null, or
// whole nanoseconds), in that order. The password is never written.
void WriteJson(internal::JsonWriter& w, const ConnectionArgs& args);

// Password, or the content of PasswordFile less one trailing newline; an error
// when both are given or the file cannot be read.
Result<std::string> resolvePassword(const ConnectionArgs& args);

}  // namespace tabrix::cmd
