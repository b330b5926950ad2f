// Reads the fixture server's statement log: what each client ran, in order, and
// how many statements, prepares and connections it took.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tabrix::bench {

struct LoggedStatement {
  bool prepared = false;  // executed as a prepared statement with parameters
  std::string text;
  std::vector<std::string> parameters;
};

struct LogCounts {
  int statements = 0;  // queries sent as text plus prepared executions
  int prepares = 0;
  int connections = 0;
};

// The statements in the order the server received them.
std::vector<LoggedStatement> loggedStatements(std::string_view log);

LogCounts countLog(std::string_view log);

}  // namespace tabrix::bench
