// The report: its exact text for the shapes a loaded schema can take.
#include "cmd/report.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/schema/context.h"

namespace tabrix::cmd {
namespace {

using namespace schema;

// Builds small schemas by hand and compares the complete text of Report with the expected text,
// tabs and newlines included. The helpers turn plain strings into the model's typed names, and
// ownership moves upward: indexes into their table, tables into the database. NewDatabase
// registers its database in the context it is given, which is why its return value can be dropped.
// A test therefore creates the context, adds the database to it and only then asks for the report
// from that same context.
std::unique_ptr<Table> MakeTable(std::string name, TableStorage storage,
                                 TableDistribution distribution,
                                 std::vector<std::pair<std::string, std::string>> columns,
                                 std::vector<std::unique_ptr<Index>> indices) {
  std::vector<std::unique_ptr<Column>> cs;
  for (auto& [n, t] : columns) cs.push_back(NewColumn(ColumnName(n), SQLType(t)));
  return NewTable(TableName(std::move(name)), storage, distribution, std::move(cs),
                  std::move(indices), {});
}

std::unique_ptr<Index> MakeIndex(std::string name, std::vector<std::string> columns,
                                 IndexKind kind) {
  std::vector<ColumnName> cs;
  for (auto& c : columns) cs.emplace_back(std::move(c));
  return NewIndex(IndexName(std::move(name)), std::move(cs), kind);
}

TEST(Report, EmptyRegistryPrintsNothing) {
  EXPECT_EQ(Report(NewContext(RequestContext())), "");
  // A database without tables prints nothing either.
  const RequestContext ctx = NewContext(RequestContext());
  (void)NewDatabase(ctx, DatabaseName("empty"), 4, {});
  EXPECT_EQ(Report(ctx), "");
}

TEST(Report, OneTableWithEveryKindOfLine) {
  // Indexes are printed in the order they are added here. An empty name still prints its pair of
  // back quotes and an empty column list its parentheses, so the last one becomes a line with
  // both.
  std::vector<std::unique_ptr<Index>> indices;
  indices.push_back(MakeIndex("PRIMARY", {"a", "b"}, IndexKind::OrderedIndex));
  indices.push_back(MakeIndex("by_x", {"x"}, IndexKind::ColumnstoreHashIndex));
  indices.push_back(MakeIndex("nothing", {}, IndexKind::HashIndex));
  indices.push_back(MakeIndex("", {"a"}, IndexKind::ShardKey));
  indices.push_back(MakeIndex("ft", {"x"}, IndexKind::FullText));
  indices.push_back(MakeIndex("", {}, IndexKind::SortKey));
  std::vector<std::unique_ptr<Table>> tables;
  // Columns keep the given order, b before a, and are not sorted. NULL is simply part of the type
  // text, and a back quote inside a name is printed as it is, not doubled.
  tables.push_back(MakeTable("orders", TableStorage::ColumnStore, TableDistribution::Partitioned,
                             {{"b", "int(11)"}, {"a", "bigint(20) NULL"}, {"we`ird", "text"}},
                             std::move(indices)));
  const RequestContext ctx = NewContext(RequestContext());
  (void)NewDatabase(ctx, DatabaseName("shop"), 8, std::move(tables));

  // The printed kind is shorter than the enumerator for most indexes: OrderedIndex gives Ordered
  // and ShardKey gives Shard, but SortKey stays whole.
  EXPECT_EQ(Report(ctx),
            "Table: `shop`.`orders`\n"
            "\tStorage: ColumnStore\n"
            "\tDistribution: Partitioned\n"
            "\tColumns:\n"
            "\t\t`b` int(11)\n"
            "\t\t`a` bigint(20) NULL\n"
            "\t\t`we`ird` text\n"
            "\tIndices:\n"
            "\t\t`PRIMARY` Ordered (`a`, `b`)\n"
            "\t\t`by_x` ColumnstoreHash (`x`)\n"
            "\t\t`nothing` Hash ()\n"
            "\t\t`` Shard (`a`)\n"
            "\t\t`ft` FullText (`x`)\n"
            "\t\t`` SortKey ()\n");
}

TEST(Report, TablesFollowOneAnotherWithoutSeparators) {
  std::vector<std::unique_ptr<Table>> tables;
  // A table with neither columns nor indexes still prints both headings.
  tables.push_back(MakeTable("t1", TableStorage::RowStore, TableDistribution::Reference, {}, {}));
  tables.push_back(
      MakeTable("t2", TableStorage::RowStore, TableDistribution::Partitioned, {{"c", "int"}}, {}));
  const RequestContext ctx = NewContext(RequestContext());
  (void)NewDatabase(ctx, DatabaseName("d"), 1, std::move(tables));

  const std::string t1 =
      "Table: `d`.`t1`\n"
      "\tStorage: RowStore\n"
      "\tDistribution: Reference\n"
      "\tColumns:\n"
      "\tIndices:\n";
  const std::string t2 =
      "Table: `d`.`t2`\n"
      "\tStorage: RowStore\n"
      "\tDistribution: Partitioned\n"
      "\tColumns:\n"
      "\t\t`c` int\n"
      "\tIndices:\n";
  // Tables come in the order of the database's map, which is not promised.
  const std::string got = Report(ctx);
  // Either order passes, but the two blocks must touch with nothing between them. The text is
  // streamed because a failed EXPECT_TRUE would not show it.
  EXPECT_TRUE(got == t1 + t2 || got == t2 + t1) << got;
}

}  // namespace
}  // namespace tabrix::cmd
