// The schema model: enumerations and their texts, names, building and linking
// tables and databases, lookups, walks and the registry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/request_context.h"
#include "model/schema/column.h"
#include "model/schema/context.h"
#include "model/schema/database.h"
#include "model/schema/index.h"
#include "model/schema/table.h"
#include "model/schema/table_options.h"
#include "trace/context.h"

namespace tabrix::schema {
namespace {

// Exercises the schema model from its smallest pieces up: enumeration texts, names, tables,
// databases and the registry. Parts are built detached, moved into a table, and tables are moved
// into a database, which sets the links back to the owners. NewDatabase then enters the database
// in the registry carried by a RequestContext, where EachDatabase finds it, so the context has to
// come from NewContext first. Misuse that ends the process is checked by death tests that expect
// exit status 2.
TEST(Enumerations, TextAndJsonForms) {
  // The text field is only a view, so String has to return characters that outlive the call; the
  // loop reads them after the whole array is built.
  struct Case {
    int line;
    std::string_view text;
    std::string json;
    std::string_view wantText;
  };
  const Case cases[] = {
      {__LINE__, String(IndexKind::OrderedIndex), MarshalJSON(IndexKind::OrderedIndex), "Ordered"},
      {__LINE__, String(IndexKind::ColumnstoreHashIndex),
       MarshalJSON(IndexKind::ColumnstoreHashIndex), "ColumnstoreHash"},
      {__LINE__, String(IndexKind::HashIndex), MarshalJSON(IndexKind::HashIndex), "Hash"},
      {__LINE__, String(IndexKind::ShardKey), MarshalJSON(IndexKind::ShardKey), "Shard"},
      {__LINE__, String(IndexKind::FullText), MarshalJSON(IndexKind::FullText), "FullText"},
      {__LINE__, String(IndexKind::SortKey), MarshalJSON(IndexKind::SortKey), "SortKey"},
      {__LINE__, String(TableStorage::RowStore), MarshalJSON(TableStorage::RowStore), "RowStore"},
      {__LINE__, String(TableStorage::ColumnStore), MarshalJSON(TableStorage::ColumnStore),
       "ColumnStore"},
      {__LINE__, String(TableDistribution::Reference), MarshalJSON(TableDistribution::Reference),
       "Reference"},
      {__LINE__, String(TableDistribution::Partitioned),
       MarshalJSON(TableDistribution::Partitioned), "Partitioned"},
  };
  for (const Case& c : cases) {
    // Adds the row's source line to a failure message, since the assertions below are shared by
    // all rows.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.text, c.wantText);
    EXPECT_EQ(c.json, "\"" + std::string(c.wantText) + "\"");
  }
  // The JSON form is a plain string literal; the numbers behind the kinds are fixed.
  EXPECT_EQ(MarshalJSON(IndexKind::ShardKey), "\"Shard\"");
  // Pins the highest number of each enumeration. The death tests below rely on these ends: 7 is
  // the first value past the index kinds, 3 the first past the storages and distributions.
  EXPECT_EQ(static_cast<int>(IndexKind::SortKey), 6);
  EXPECT_EQ(static_cast<int>(TableStorage::ColumnStore), 2);
  EXPECT_EQ(static_cast<int>(TableDistribution::Partitioned), 2);
}

TEST(EnumerationsDeathTest, ValuesOutOfRangeStop) {
  // The casts produce numbers that no enumerator has, just below and just above each range, which
  // the typed interface would otherwise not let through.
  const auto kind = [](int v) { return static_cast<IndexKind>(v); };
  const auto storage = [](int v) { return static_cast<TableStorage>(v); };
  const auto distribution = [](int v) { return static_cast<TableDistribution>(v); };
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. The
  // anchors in the pattern demand that the message is all that was written to standard error.
  EXPECT_EXIT(String(kind(0)), testing::ExitedWithCode(2), "^Unknown index type 0 5\n$");
  EXPECT_EXIT(MarshalJSON(kind(7)), testing::ExitedWithCode(2), "^Unknown index type 7 5\n$");
  EXPECT_EXIT(String(kind(-1)), testing::ExitedWithCode(2), "^Unknown index type -1 5\n$");
  EXPECT_EXIT(String(storage(3)), testing::ExitedWithCode(2), "^Illegal TableStorage value 3\n$");
  // MarshalJSON must stop on a bad value just as String does, instead of returning a quoted
  // placeholder.
  EXPECT_EXIT(MarshalJSON(storage(0)), testing::ExitedWithCode(2),
              "^Illegal TableStorage value 0\n$");
  EXPECT_EXIT(String(distribution(0)), testing::ExitedWithCode(2),
              "^Illegal TableDistribution value 0\n$");
  EXPECT_EXIT(MarshalJSON(distribution(3)), testing::ExitedWithCode(2),
              "^Illegal TableDistribution value 3\n$");
}

// The server's spellings differ from the model's own texts: "BTREE" parses to the kind that prints
// as "Ordered". Matching is exact, so other case, a leading space or half of a two-word text is an
// error.
TEST(Enumerations, FromServerTexts) {
  struct KindCase {
    int line;
    std::string_view in;
    IndexKind want;  // invalidIndexKind: an error is expected
  };
  const KindCase kinds[] = {
      {__LINE__, "BTREE", IndexKind::OrderedIndex},
      {__LINE__, "COLUMNSTORE HASH", IndexKind::ColumnstoreHashIndex},
      {__LINE__, "HASH", IndexKind::HashIndex},
      {__LINE__, "SHARD", IndexKind::ShardKey},
      {__LINE__, "FULLTEXT", IndexKind::FullText},
      {__LINE__, "CLUSTERED COLUMNSTORE", IndexKind::SortKey},
      {__LINE__, "btree", IndexKind::invalidIndexKind},
      {__LINE__, " BTREE", IndexKind::invalidIndexKind},
      {__LINE__, "COLUMNSTORE", IndexKind::invalidIndexKind},
      {__LINE__, "", IndexKind::invalidIndexKind},
  };
  for (const KindCase& c : kinds) {
    SCOPED_TRACE(c.line);
    Result<IndexKind> got = indexKindFromString(c.in);
    if (c.want == IndexKind::invalidIndexKind) {
      // ASSERT leaves the test here on an unexpected success, so error() is read only from a
      // failed result.
      ASSERT_FALSE(got);
      // The input is quoted unchanged: " BTREE" gives a message with two spaces before BTREE,
      // which shows that nothing was trimmed.
      EXPECT_EQ(got.error().text, "Unknown index type " + std::string(c.in));
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, c.want);
    }
  }

  Result<TableStorage> cs = tableStorageFromString("COLUMNSTORE");
  // Row storage has a longer server text than column storage. The bare "ROWSTORE" is among the
  // rejected inputs below.
  Result<TableStorage> rs = tableStorageFromString("INMEMORY_ROWSTORE");
  ASSERT_TRUE(cs && rs);
  EXPECT_EQ(*cs, TableStorage::ColumnStore);
  EXPECT_EQ(*rs, TableStorage::RowStore);
  // Unlike the enumeration functions that exit on a bad value, parsing returns an error the caller
  // can handle, because the text comes from outside the program.
  for (std::string_view bad : {"columnstore", "ROWSTORE", ""}) {
    Result<TableStorage> got = tableStorageFromString(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "Unknown table storage " + std::string(bad));
  }
}

TEST(TableName, Comparisons) {
  // Rows hold std::string so that zero bytes survive. Built from plain literals, "a\0b" and "a\0c"
  // would both be cut to "a" and compare equal. For the row with 'z', the bytes are 122 and 195;
  // read as signed, 195 would be -61 and sort first.
  struct Case {
    int line;
    std::string a, b;
    bool equals, less;
  };
  const Case cases[] = {
      {__LINE__, "a", "a", true, false},
      {__LINE__, "a", "ab", false, true},  // a proper prefix sorts first
      {__LINE__, "ab", "a", false, false},
      {__LINE__, "B", "a", false, true},  // byte order, not case-folded
      {__LINE__, "a", "A", false, false},
      {__LINE__, "z", "\xc3\xa9", false, true},  // bytes compare unsigned
      {__LINE__, "", "a", false, true},
      {__LINE__, std::string("a\0b", 3), std::string("a\0c", 3), false, true},
      {__LINE__, std::string("a\0", 2), "a", false, false},  // length counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Each row checks one direction only, so an ordering rule needs a second row with the sides
    // swapped, as with "a" and "ab".
    EXPECT_EQ(TableName(c.a).Equals(TableName(c.b)), c.equals);
    EXPECT_EQ(TableName(c.a).LessThan(TableName(c.b)), c.less);
  }
  // Empty means length zero. A space counts as a name, and a trailing newline is kept as given.
  EXPECT_TRUE(TableName("").Empty());
  EXPECT_TRUE(TableName().Empty());
  EXPECT_FALSE(TableName(" ").Empty());
  EXPECT_EQ(TableName("t\n").String(), "t\n");
}

// Takes pairs in a vector, not a map, so that the order and repeated names reach the table as
// written; the duplicate "id" test depends on both.
std::vector<std::unique_ptr<Column>> Columns(std::vector<std::pair<std::string, std::string>> cs) {
  std::vector<std::unique_ptr<Column>> out;
  for (auto& [n, t] : cs) out.push_back(NewColumn(ColumnName(n), SQLType(t)));
  return out;
}

// Builds a table with no columns and no indexes. The walk tests use such tables as their empty
// collections, so adding a default column here would break them.
std::unique_ptr<Table> SimpleTable(std::string name, std::vector<TableOption> options = {}) {
  return NewTable(TableName(std::move(name)), TableStorage::RowStore, TableDistribution::Reference,
                  {}, {}, std::move(options));
}

TEST(Table, ColumnsKeepTheirOrderAndTheLastOfANameWinsTheLookup) {
  auto t = NewTable(TableName("t"), TableStorage::ColumnStore, TableDistribution::Partitioned,
                    Columns({{"id", "int(11)"}, {"x", "text"}, {"id", "bigint(20) NULL"}}), {}, {});
  // The walk must show all three columns, both named "id" included, while the lookup by name can
  // give back only one of them.
  std::vector<std::string> seen;
  ASSERT_TRUE(t->EachColumn([&](const Column& c) {
    seen.push_back(c.Name().String() + " " + c.SQLType().String());
    // A default Status means success and lets the walk go on to the next column.
    return Status();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"id int(11)", "x text", "id bigint(20) NULL"}));
  // Stops the test before the next line would dereference a null lookup result.
  ASSERT_NE(t->Column(ColumnName("id")), nullptr);
  EXPECT_EQ(t->Column(ColumnName("id"))->SQLType().String(), "bigint(20) NULL");
  // Lookups are case-sensitive, and an unknown name gives null rather than an error.
  EXPECT_EQ(t->Column(ColumnName("ID")), nullptr);
  EXPECT_EQ(t->Column(ColumnName("")), nullptr);
  EXPECT_EQ(t->Name().String(), "t");
  EXPECT_EQ(t->Storage(), TableStorage::ColumnStore);
  EXPECT_EQ(t->Distribution(), TableDistribution::Partitioned);
}

// Options are applied in the order given, over a default of 0. An explicit 0 after 5 therefore
// resets the size to 0 and is not taken as "not set".
TEST(Table, SegmentSizeOptions) {
  struct Case {
    int line;
    std::vector<TableOption> options;
    std::int64_t want;
  };
  const Case cases[] = {
      {__LINE__, {}, 0},
      {__LINE__, {WithSegmentSize(1024000)}, 1024000},
      {__LINE__, {WithSegmentSize(5), WithSegmentSize(7)}, 7},  // the later wins
      {__LINE__, {WithSegmentSize(5), WithSegmentSize(0)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SimpleTable("t", c.options)->SegmentSize(), c.want);
  }
}

TEST(Model, LinksBackSurviveRegistration) {
  // Detached parts have no owner yet.
  auto loose = NewColumn(ColumnName("c"), SQLType("int"));
  auto looseIndex = NewIndex(IndexName(""), {}, IndexKind::SortKey);
  EXPECT_EQ(loose->Table(), nullptr);
  EXPECT_EQ(looseIndex->Table(), nullptr);
  EXPECT_EQ(SimpleTable("t")->Database(), nullptr);

  // Filled with push_back because a braced list would copy its elements, and a unique_ptr cannot
  // be copied.
  std::vector<std::unique_ptr<Index>> indices;
  indices.push_back(
      NewIndex(IndexName("PRIMARY"), {ColumnName("a"), ColumnName("b")}, IndexKind::OrderedIndex));
  indices.push_back(NewIndex(IndexName(""), {}, IndexKind::ShardKey));
  std::vector<std::unique_ptr<Table>> tables;
  tables.push_back(NewTable(TableName("t1"), TableStorage::RowStore, TableDistribution::Reference,
                            Columns({{"a", "int"}, {"b", "int"}}), std::move(indices), {}));
  tables.push_back(SimpleTable("t2"));

  // Many more tables and columns than fit any small buffer, so that a copy or a
  // move of the records would show as a stale link under AddressSanitizer.
  for (int i = 0; i < 50; ++i) {
    std::vector<std::pair<std::string, std::string>> cs;
    for (int j = 0; j < 20; ++j) cs.emplace_back("c" + std::to_string(j), "int");
    tables.push_back(NewTable(TableName("bulk" + std::to_string(i)), TableStorage::RowStore,
                              TableDistribution::Reference, Columns(cs), {}, {}));
  }

  const RequestContext ctx = NewContext(RequestContext());
  // The returned reference is compared by address below, so it must name the very object held by
  // the registry. ctx stays in scope for as long as the reference is used.
  const Database& returned = NewDatabase(ctx, DatabaseName("db"), 8, std::move(tables));

  // The counters prove that the callbacks ran; without them a walk that visits nothing would pass
  // all the checks nested inside it.
  int databases = 0, tablesSeen = 0, columnsSeen = 0, indexesSeen = 0;
  ASSERT_TRUE(EachDatabase(ctx, [&](const Database& db) {
    ++databases;
    EXPECT_EQ(&db, &returned);
    EXPECT_EQ(db.Name().String(), "db");
    EXPECT_EQ(db.Partitions(), 8);
    return db.EachTable([&](const Table& t) {
      ++tablesSeen;
      // Links are compared by address, because a copy of the database would have the same name and
      // still be the wrong owner.
      EXPECT_EQ(t.Database(), &db);
      // The lookup has to lead to the same object as the walk, not to a second record of that
      // name.
      EXPECT_EQ(db.Table(t.Name()), &t);
      Status s = t.EachColumn([&](const Column& c) {
        ++columnsSeen;
        EXPECT_EQ(c.Table(), &t);
        EXPECT_EQ(c.Table()->Database()->Name().String(), "db");
        return Status();
      });
      // Hands a failure of the column walk outward, so that it ends the table walk too and the
      // index walk does not hide it.
      if (!s) return s;
      return t.EachIndex([&](const Index& i) {
        ++indexesSeen;
        EXPECT_EQ(i.Table(), &t);
        return Status();
      });
    });
  }));
  EXPECT_EQ(databases, 1);
  // The 52 tables are t1, t2 and the 50 bulk ones.
  EXPECT_EQ(tablesSeen, 52);
  // t1 has 2 columns, t2 none, and the bulk tables 50 * 20 = 1000, which makes 1002.
  EXPECT_EQ(columnsSeen, 2 + 50 * 20);
  EXPECT_EQ(indexesSeen, 2);

  const Table* t1 = returned.Table(TableName("t1"));
  ASSERT_NE(t1, nullptr);
  std::vector<std::string> idx;
  ASSERT_TRUE(t1->EachIndex([&](const Index& i) {
    // Flattens an index to name, kind and columns in order, so one comparison covers them all. The
    // shard key has neither name nor columns and becomes ":Shard".
    std::string s = i.Name().String() + ":" + std::string(String(i.Kind()));
    for (const auto& c : i.Columns()) s += " " + c.String();
    idx.push_back(s);
    return Status();
  }));
  EXPECT_EQ(idx, (std::vector<std::string>{"PRIMARY:Ordered a b", ":Shard"}));
  EXPECT_EQ(returned.Table(TableName("T1")), nullptr);
  EXPECT_EQ(returned.Table(TableName("")), nullptr);
}

TEST(Model, ALaterTableOrDatabaseOfTheSameNameReplacesTheEarlier) {
  std::vector<std::unique_ptr<Table>> tables;
  tables.push_back(SimpleTable("t", {WithSegmentSize(1)}));
  tables.push_back(SimpleTable("t", {WithSegmentSize(2)}));
  // newDatabase hands back an owned database without entering it in a registry, so no context is
  // needed here.
  auto db = newDatabase(DatabaseName("d"), 1, std::move(tables));
  int n = 0;
  ASSERT_TRUE(db->EachTable([&](const Table& t) {
    ++n;
    EXPECT_EQ(t.SegmentSize(), 2);
    EXPECT_EQ(t.Database(), db.get());
    return Status();
  }));
  // The earlier table is gone from the walk as well as from the lookup, unlike repeated columns,
  // which a table keeps.
  EXPECT_EQ(n, 1);

  const RequestContext ctx = NewContext(RequestContext());
  (void)NewDatabase(ctx, DatabaseName("d"), 1, {});
  (void)NewDatabase(ctx, DatabaseName("e"), 3, {});
  (void)NewDatabase(ctx, DatabaseName("d"), 2, {});
  std::vector<std::string> seen;
  // The second "d" replaces the first, so its partition count is 2, while "e" between them is
  // untouched: "d2" and "e3".
  ASSERT_TRUE(EachDatabase(ctx, [&](const Database& d) {
    seen.push_back(d.Name().String() + std::to_string(d.Partitions()));
    return Status();
  }));
  // Sorting keeps the test independent of the order in which the registry is walked.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"d2", "e3"}));
}

TEST(Model, RegistriesOfSiblingContextsAreSeparate) {
  const RequestContext base = trace::InitializeContext(RequestContext(), trace::QuietSink);
  // Both contexts grow from the same base, yet each NewContext call brings its own registry, so
  // what is entered through a must not show through b.
  const RequestContext a = NewContext(base);
  const RequestContext b = NewContext(base);
  (void)NewDatabase(a, DatabaseName("d"), 1, {});
  int inB = 0;
  ASSERT_TRUE(EachDatabase(b, [&](const Database&) {
    ++inB;
    return Status();
  }));
  EXPECT_EQ(inB, 0);
  // Later entries leave the registry reachable.
  int inA = 0;
  // Installs a sink on top of a; the registry below it must still be found.
  ASSERT_TRUE(EachDatabase(trace::InitializeContext(a, trace::QuietSink), [&](const Database&) {
    ++inA;
    return Status();
  }));
  EXPECT_EQ(inA, 1);
}

// Every walk stops at the first failing call and returns exactly that failure;
// on an empty collection it calls nothing and succeeds.
TEST(Model, WalksStopAtTheFirstFailure) {
  // Each full collection gets three members. With a failure on the second, a walk that stops makes
  // 2 calls and one that runs on makes 3, so the two can be told apart.
  std::vector<std::unique_ptr<Index>> indices;
  for (const char* n : {"i1", "i2", "i3"}) {
    indices.push_back(NewIndex(IndexName(n), {}, IndexKind::HashIndex));
  }
  std::vector<std::unique_ptr<Table>> tables;
  tables.push_back(NewTable(TableName("t1"), TableStorage::RowStore, TableDistribution::Reference,
                            Columns({{"a", "int"}, {"b", "int"}, {"c", "int"}}), std::move(indices),
                            {}));
  tables.push_back(SimpleTable("t2"));
  tables.push_back(SimpleTable("t3"));
  const RequestContext ctx = NewContext(RequestContext());
  const Database& full = NewDatabase(ctx, DatabaseName("d1"), 1, std::move(tables));
  (void)NewDatabase(ctx, DatabaseName("d2"), 1, {});
  (void)NewDatabase(ctx, DatabaseName("d3"), 1, {});
  const Table& t1 = *full.Table(TableName("t1"));
  const Table& empty = *full.Table(TableName("t2"));
  const RequestContext emptyCtx = NewContext(RequestContext());
  auto emptyDb = newDatabase(DatabaseName("x"), 0, {});

  // Fails on the second call; counts calls.
  int calls = 0;
  // The generic parameter lets one callback serve databases, tables, columns and indexes. The
  // counter is captured by reference because a walk may take the callback by value, and a count
  // kept in a copy would be lost.
  const auto failSecond = [&calls](auto&&...) {
    return ++calls == 2 ? Status(Error{"stop here"}) : Status();
  };
  struct Case {
    int line;
    // The walk is stored and not run while the array is built, so that the counter can be reset
    // right before each one.
    std::function<Status()> walk;
    int wantCalls;
    bool wantOk;
  };
  const Case cases[] = {
      {__LINE__, [&] { return EachDatabase(ctx, failSecond); }, 2, false},
      {__LINE__, [&] { return full.EachTable(failSecond); }, 2, false},
      {__LINE__, [&] { return t1.EachColumn(failSecond); }, 2, false},
      {__LINE__, [&] { return t1.EachIndex(failSecond); }, 2, false},
      {__LINE__, [&] { return EachDatabase(emptyCtx, failSecond); }, 0, true},
      {__LINE__, [&] { return emptyDb->EachTable(failSecond); }, 0, true},
      {__LINE__, [&] { return empty.EachColumn(failSecond); }, 0, true},
      {__LINE__, [&] { return empty.EachIndex(failSecond); }, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Without the reset, the second row would start at 2, count on to 3 and never meet the failing
    // call.
    calls = 0;
    const Status s = c.walk();
    EXPECT_EQ(calls, c.wantCalls);
    ASSERT_EQ(s.ok(), c.wantOk);
    if (!s) {
      // The same text coming back shows that the callback's error is passed on and not replaced by
      // one of the walk's own.
      EXPECT_EQ(s.error().text, "stop here");
    }
  }
}

TEST(ModelDeathTest, ARegistryIsRequired) {
  // Key 0 of the trace module is not the registry's key 0.
  const RequestContext ctx = trace::InitializeContext(RequestContext(), trace::QuietSink);
  EXPECT_EXIT((void)NewDatabase(ctx, DatabaseName("d"), 1, {}), testing::ExitedWithCode(2),
              "^No database registry configured on context\n$");
  // Walking without a registry also ends the process. It is not treated like an empty registry,
  // for which the walk above succeeds with no calls.
  EXPECT_EXIT((void)EachDatabase(ctx, [](const Database&) { return Status(); }),
              testing::ExitedWithCode(2), "^No database registry configured on context\n$");
}

}  // namespace
}  // namespace tabrix::schema
