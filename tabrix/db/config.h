// What the database handle needs to reach a server. The fixed client settings
// (TCP only, collation, packet size, allowed authentication methods, no TLS,
// no local files, one statement per query) are applied by the handle itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tabrix::db {

struct Config {
  std::string host;
  // Checked against 1 to 65535 when a connection is made, not when the handle
  // opens, so that a wrong port fails like an unreachable one.
  std::int64_t port = 0;
  std::string user;
  std::string password;
  // Rounded up to whole seconds, the connector's unit; absent or not positive
  // means the connector's own behaviour (no limit of ours).
  std::optional<std::chrono::nanoseconds> connectTimeout;
  // Look at an idle connection's socket before handing it out again.
  bool checkLiveness = true;
};

}  // namespace tabrix::db
