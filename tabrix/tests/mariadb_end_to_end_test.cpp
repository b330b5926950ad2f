// The built tabrix binary against a real MariaDB server: the failures a plain
// server shows pass through with the server's own message, status 2 and nothing
// on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mariadb_server.h"
#include "tabrix_process.h"

namespace tabrix {
namespace {

using tabrix::testing::MariadbEnvironment;
using tabrix::testing::RunTabrixBinary;
using tabrix::testing::TabrixRun;

// One server for the test binary; every test here shares it.
[[maybe_unused]] ::testing::Environment* const kServer =
    ::testing::AddGlobalTestEnvironment(new MariadbEnvironment);

TEST(MariadbEndToEnd, ServerErrorsEndTheRun) {
  auto& server = MariadbEnvironment::server();
  ASSERT_TRUE(server.admin("CREATE DATABASE shop").ok());
  ASSERT_TRUE(server.admin("CREATE USER inspector@'%' IDENTIFIED BY 'secret'").ok());
  ASSERT_TRUE(server.admin("GRANT ALL ON *.* TO inspector@'%'").ok());
  const auto args = [&](std::string password, std::string database) {
    return std::vector<std::string>{"-H",    "127.0.0.1", "-p", std::to_string(server.port()),
                                    "-u",    "inspector", "-P", password,
                                    database};
  };
  struct Case {
    int line;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {__LINE__, args("wrong", "shop"),
       "Access denied for user 'inspector'@'127.0.0.1' (using password: YES)\n"},
      // The database exists, but a plain server has no catalogue of distributed databases.
      {__LINE__, args("secret", "shop"),
       "Unknown table 'distributed_databases' in information_schema\n"},
      {__LINE__, args("secret", "nope"), "Unknown database 'nope'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const TabrixRun run = RunTabrixBinary(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace tabrix
