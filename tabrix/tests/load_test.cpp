// The schema loader in process against the catalogue fixture server: what the
// report does not show (segment sizes, partitions, the registry after a failure).
#include "model/schema/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "fixture_server.h"
#include "internal/request_context.h"
#include "model/schema/context.h"
#include "trace/context.h"

namespace tabrix::schema {
namespace {

using tabrix::testing::FixtureServer;

struct Loader {
  FixtureServer server;
  db::Database db;
  std::shared_ptr<std::vector<std::string>> traced = std::make_shared<std::vector<std::string>>();
  RequestContext ctx;

  static std::unique_ptr<Loader> Start(std::vector<std::string> flags = {},
                                       std::string dataFile = TABRIX_TESTDATA "/catalogue.txt") {
    auto server = FixtureServer::Start({.dataFile = std::move(dataFile), .flags = std::move(flags)});
    if (!server.ok()) {
      ADD_FAILURE() << server.error().text;
      return nullptr;
    }
    db::Config config;
    config.host = "127.0.0.1";
    config.port = server->port();
    config.user = "root";
    config.password = "tessel";
    auto db = db::Database::Open(std::move(config));
    if (!db.ok()) {
      ADD_FAILURE() << db.error().text;
      return nullptr;
    }
    return std::make_unique<Loader>(std::move(*server), std::move(*db));
  }

  Loader(FixtureServer s, db::Database d) : server(std::move(s)), db(std::move(d)) {
    ctx =
        NewContext(trace::InitializeContext(RequestContext(), [t = traced](const trace::Event& e) {
          auto json = trace::Marshal(e);
          t->push_back(json.ok() ? *json : json.error().text);
        }));
  }

  std::map<std::string, std::int64_t> databases() const {
    std::map<std::string, std::int64_t> out;
    (void)EachDatabase(ctx, [&](const Database& d) {
      out[d.Name().String()] = d.Partitions();
      return Status();
    });
    return out;
  }
};

std::map<std::string, std::int64_t> SegmentSizes(const RequestContext& ctx, std::string_view name) {
  std::map<std::string, std::int64_t> out;
  (void)EachDatabase(ctx, [&](const Database& d) {
    if (d.Name().String() != name) return Status();
    return d.EachTable([&](const Table& t) {
      EXPECT_EQ(t.Database(), &d);
      out[t.Name().String()] = t.SegmentSize();
      return Status();
    });
  });
  return out;
}

TEST(Load, SegmentSizesAndPartitions) {
  auto loader = Loader::Start();
  ASSERT_NE(loader, nullptr);
  ASSERT_TRUE(Load(loader->ctx, loader->db, "retail").ok());
  ASSERT_TRUE(Load(loader->ctx, loader->db, "edge_cases").ok());
  EXPECT_EQ(loader->databases(),
            (std::map<std::string, std::int64_t>{{"edge_cases", 2}, {"retail", 16}}));
  // Row-store tables keep 0; a columnstore table without the setting gets the default.
  EXPECT_EQ(SegmentSizes(loader->ctx, "retail"), (std::map<std::string, std::int64_t>{
                                                     {"orders", 102400},
                                                     {"customers", 0},
                                                     {"countries", 0},
                                                     {"page_views", 1024000},
                                                     {"store_locations", 1024000},
                                                     {"line`items <&> \"ärger\"", 4096},
                                                 }));
  EXPECT_EQ(SegmentSizes(loader->ctx, "edge_cases"),
            (std::map<std::string, std::int64_t>{{"lower_view", 0}, {"spaced_keys", 1024000}}));
  EXPECT_EQ(loader->traced->size(), 8u);
}

TEST(Load, NothingIsRegisteredUnlessTheWholeDatabaseLoaded) {
  // Names compare without letter case on this server, and the table list
  // breaks off after two rows.
  auto loader = Loader::Start({"--ignore-case", "--drop=tables:2"});
  ASSERT_NE(loader, nullptr);

  // The selection succeeds, but no row of the database list is named RETAIL.
  ASSERT_TRUE(Load(loader->ctx, loader->db, "RETAIL").ok());
  EXPECT_TRUE(loader->databases().empty());
  EXPECT_TRUE(loader->traced->empty());

  Status s = Load(loader->ctx, loader->db, "retail");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, "Lost connection to server during query");
  EXPECT_TRUE(loader->databases().empty());
  // The two tables before the break were loaded and traced, then dropped.
  EXPECT_EQ(*loader->traced,
            (std::vector<std::string>{
                R"({"type":"table-schema-loaded","data":{"TableName":"orders"},"context":null})",
                R"({"type":"table-schema-loaded","data":{"TableName":"customers"},"context":null})",
            }));

  // The handle still serves statements after the failure.
  ASSERT_TRUE(Load(loader->ctx, loader->db, "RETAIL").ok());
}

// Column types and indexes of each table of a database, one line each:
// "name type" and "name Kind (col, col)".
std::map<std::string, std::vector<std::string>> Shapes(const RequestContext& ctx,
                                                       std::string_view name) {
  std::map<std::string, std::vector<std::string>> out;
  (void)EachDatabase(ctx, [&](const Database& d) {
    if (d.Name().String() != name) return Status();
    return d.EachTable([&](const Table& t) {
      auto& lines = out[t.Name().String()];
      (void)t.EachColumn([&](const Column& c) {
        lines.push_back(c.Name().String() + " " + c.SQLType().String());
        return Status();
      });
      return t.EachIndex([&](const Index& i) {
        std::string line = i.Name().String() + " " + std::string(String(i.Kind())) + " (";
        for (std::size_t k = 0; k < i.Columns().size(); ++k) {
          line += (k ? ", " : "") + i.Columns()[k].String();
        }
        lines.push_back(line + ")");
        return Status();
      });
    });
  });
  return out;
}

TEST(Load, NullabilityAndTheKeysReadFromTheDefinition) {
  // Only "YES" makes a column nullable. A columnstore table gets the shard key
  // of its definition unless one is listed, and the sort key of its definition
  // always, also after a listed one; a row-store table gets neither.
  char dir[] = "/tmp/tabrix_load.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string dataFile = std::string(dir) + "/catalogue.txt";
  std::ofstream(dataFile) << R"(database keys 1
table listed 1 COLUMNSTORE "BASE TABLE"
column upper int YES
column lower int yes
column mixed int Yes
column no int NO
index s "CLUSTERED COLUMNSTORE" upper 1
index k SHARD lower 1
create
| KEY `s` (`upper`) USING CLUSTERED COLUMNSTORE,
| SHARD KEY `__SHARDKEY` (`mixed`)
table unlisted 1 COLUMNSTORE "BASE TABLE"
column c int YES
create
| KEY `s` (`c`) USING CLUSTERED COLUMNSTORE,
| SHARD KEY `__SHARDKEY` (`c`)
table rows 0 INMEMORY_ROWSTORE "BASE TABLE"
column r int NO
index s "CLUSTERED COLUMNSTORE" r 1
create
| KEY `s` (`r`) USING CLUSTERED COLUMNSTORE,
| SHARD KEY `__SHARDKEY` (`r`)
)";
  auto loader = Loader::Start({}, dataFile);
  std::filesystem::remove_all(dir);  // the server has read it before it listens
  ASSERT_NE(loader, nullptr);
  Status s = Load(loader->ctx, loader->db, "keys");
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(Shapes(loader->ctx, "keys"),
            (std::map<std::string, std::vector<std::string>>{
                {"listed",
                 {"upper int NULL", "lower int", "mixed int", "no int", "s SortKey (upper)",
                  "k Shard (lower)", " SortKey (upper)"}},
                {"unlisted", {"c int NULL", " Shard (c)", " SortKey (c)"}},
                {"rows", {"r int", "s SortKey (r)"}},
            }));
}

}  // namespace
}  // namespace tabrix::schema
