// Start-up: version text, start-up lines and the monitored host.
#include "startup.h"

#include <gtest/gtest.h>

#include "build_info.h"

namespace florim {
namespace {

// Each label is padded to 20 characters, so its value starts in column 21: "  build user:" is 13
// characters plus 7 spaces. Branch, user and date print as empty here.
TEST(VersionText, FourLinesValuesInColumn21) {
  BuildInfo info = buildInfo("1.2.3", "abc1234");
  info.toolchain = "gcc 12.2.0";
  EXPECT_EQ(versionText("florim", info),
            "florim, version 1.2.3 (branch: , revision: abc1234)\n"
            "  build user:       \n"
            "  build date:       \n"
            "  compiler version: gcc 12.2.0");
  info.toolchain = "";  // trailing white space of the whole text goes
  // Only the very end is trimmed: the build date line, also without a value, keeps its 7 spaces
  // because another line follows it.
  EXPECT_TRUE(versionText("florim", info).ends_with("  build date:       \n  compiler version:"));
  // Just the prefix is compared, as the version after it depends on the compiler that builds the
  // test.
  EXPECT_TRUE(buildInfo("1", "r").toolchain.starts_with(
#if defined(__clang__)
      "clang "
#else
      "gcc "
#endif
      ));
}

TEST(StartLines, Messages) {
  BuildInfo info = buildInfo("1.2.3", "abc1234");
  info.toolchain = "gcc 12.2.0";
  EXPECT_EQ(startingMessage(info), "Starting florim (version=1.2.3, branch=, revision=abc1234)");
  EXPECT_EQ(buildContextMessage(info), "Build context (compiler=gcc 12.2.0, user=, date=)");
  // A secret's value can be the next argument or follow "=". Both are masked with eight asterisks,
  // whatever their length (7 and 6 characters here), and "a b" is printed without quotes.
  std::vector<std::string> args = {"--org=acme",          "--kafka.password", "hunter2",
                                   "--org-secret=sesame", "--monitor.hosts",  "a b"};
  std::string got = argumentsMessage(commandLine("florim", info), args);
  EXPECT_EQ(got,
            "Arguments [--org=acme --kafka.password ******** --org-secret=******** "
            "--monitor.hosts a b]");
  EXPECT_EQ(argumentsMessage(commandLine("florim", info), {}), "Arguments []");
}

TEST(CheckConfigs, ReplacesOnlyExactLocalhost) {
  struct Case {
    int line;
    std::string host, want;
  };
  const Case cases[] = {
      {__LINE__, "localhost", "db7.example"},
      {__LINE__, "localhost,db2", "localhost,db2"},
      {__LINE__, "LOCALHOST", "LOCALHOST"},
      {__LINE__, " localhost", " localhost"},
      {__LINE__, "", ""},
  };
  int lookups = 0;
  HostnameLookup lookup = [&]() -> Result<std::string> {
    ++lookups;
    return std::string("db7.example");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Settings s;
    s.monitoredHost = c.host;
    ASSERT_TRUE(checkConfigs(s, lookup).ok());
    EXPECT_EQ(s.monitoredHost, c.want);
  }
  // The counter spans all five cases: only the first, exactly "localhost", may ask for the name.
  EXPECT_EQ(lookups, 1);
}

TEST(CheckConfigs, LookupFailureIsReturned) {
  Settings s;
  s.monitoredHost = "localhost";
  Status st = checkConfigs(s, []() -> Result<std::string> { return Error{"no name"}; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "no name");
  // A failed lookup leaves the setting as it was.
  EXPECT_EQ(s.monitoredHost, "localhost");
  // The real lookup must succeed on the test machine; its name varies, so it isn't compared.
  EXPECT_TRUE(systemHostname().ok());
}

}  // namespace
}  // namespace florim
