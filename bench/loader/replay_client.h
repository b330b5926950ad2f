// The benchmark's yardstick: a minimal client on MariaDB Connector/C that runs a
// list of statements in order on one connection, preparing each parameterised
// statement once and reading every row.
#pragma once

#include <string>
#include <vector>

#include "internal/error.h"
#include "statement_log.h"

namespace tabrix::bench {

struct ReplayTarget {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
};

// The number of rows read, or the first error.
Result<long> replay(const ReplayTarget& target, const std::vector<LoggedStatement>& statements);

}  // namespace tabrix::bench
