// The keys and the segment size that the loader reads out of a table's
// definition text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "model/schema/load.h"

namespace tabrix::schema {
namespace {

// Runs three text extractors over tables of definition snippets: shard key columns, sort key
// columns and the segment row count. Every case carries its source line, which SCOPED_TRACE
// reports on a failure, since one loop serves the whole table. The two key extractors hand back an
// index whose columns are flattened here to strings for comparison; text without a matching clause
// still yields an index with no columns, not null. The size extractor returns a Result: the number
// found, 1024000 when there is none, or an error when the digits overflow.
std::vector<std::string> names(const Index& index) {
  std::vector<std::string> out;
  for (const ColumnName& c : index.Columns()) out.push_back(c.String());
  return out;
}

using Names = std::vector<std::string>;

TEST(ExtractShardKey, ColumnsOfTheClause) {
  struct Case {
    int line;
    std::string_view definition;
    Names want;
  };
  // The column list is cut at commas first and trimmed afterwards. In the second case the piece
  // after the first comma starts with a space, so trimming takes that space and the closing back
  // quote, and the opening back quote stays. An empty list gives no columns, while a pair of back
  // quotes gives one column with an empty name. The two-character piece ab is trimmed to nothing,
  // but a single a is kept.
  const Case cases[] = {
      {__LINE__, "  SHARD KEY `__SHARDKEY` (`a`,`b`)\n", {"a", "b"}},
      // Only the first and last character of each piece go.
      {__LINE__, "SHARD KEY `__SHARDKEY` (`a`, `b`, `c`)", {"a", "`b", "`c"}},
      {__LINE__, "SHARD KEY `__SHARDKEY` ()", {}},
      {__LINE__, "SHARD KEY `__SHARDKEY` (``)", {""}},
      {__LINE__, "CREATE TABLE `t` (\n  `a` int\n)", {}},
      // A match lies within one line.
      {__LINE__, "SHARD KEY `__SHARDKEY`\n(`a`)", {}},
      {__LINE__, "SHARD KEY `k\n` (`a`)", {}},
      // Case-sensitive.
      {__LINE__, "shard key `__SHARDKEY` (`a`)", {}},
      // Leftmost clause; greedy up to the line's last closing parenthesis.
      {__LINE__, "SHARD KEY `x` (`a`)\nSHARD KEY `y` (`b`)", {"a"}},
      {__LINE__, "SHARD KEY `x` (`a`) COMMENT '(b)'\n", {"a`) COMMENT '("}},
      // Bytes that are not UTF-8 and carriage returns are ordinary characters.
      {__LINE__, "SHARD KEY `k\xe9` (`caf\xe9`,`\r`)\r\n", {"caf\xe9", "\r"}},
      {__LINE__, "SHARD KEY `ключ` (`ünï`,`€`)", {"ünï", "€"}},
      // Pieces too short to carry two back quotes stay as they are.
      {__LINE__, "SHARD KEY `k` (`a`,,`b`)", {"a", "", "b"}},
      {__LINE__, "SHARD KEY `k` (,)", {"", ""}},
      {__LINE__, "SHARD KEY `k` (a,`b`,c)", {"a", "b", "c"}},
      {__LINE__, "SHARD KEY `k` (ab)", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto index = extractShardKey(c.definition);
    // Must stop the test here, because the following lines dereference the index.
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(names(*index), c.want);
    // The name in the clause is not carried over, and the index has no owning table yet.
    EXPECT_EQ(index->Name().String(), "");
    EXPECT_EQ(index->Kind(), IndexKind::ShardKey);
    EXPECT_EQ(index->Table(), nullptr);
  }
}

TEST(ExtractSortKey, ColumnsOfTheClusteredColumnstoreKey) {
  struct Case {
    int line;
    std::string_view definition;
    Names want;
  };
  // In the first case the hash key stands on an earlier line and the shard key on a later one;
  // neither may leak into the result. The words after USING must match in case and sit on the same
  // line as the column list.
  const Case cases[] = {
      {__LINE__,
       "CREATE TABLE `o` (\n"
       "  KEY `idx` (`c`) USING HASH,\n"
       "  KEY `o_sort` (`created_at`,`order_id`) USING CLUSTERED COLUMNSTORE,\n"
       "  SHARD KEY `__SHARDKEY` (`order_id`)\n"
       ")",
       {"created_at", "order_id"}},
      {__LINE__, "KEY `s` () USING CLUSTERED COLUMNSTORE", {}},
      {__LINE__, "KEY `s` (``) USING CLUSTERED COLUMNSTORE", {""}},
      {__LINE__, "SHARD KEY `__SHARDKEY` (`a`)", {}},
      {__LINE__, "KEY `s` (`a`) USING CLUSTERED\nCOLUMNSTORE", {}},
      {__LINE__, "KEY `s` (`a`) using clustered columnstore", {}},
      {__LINE__, "KEY `sort <&>` (`tab\there`) USING CLUSTERED COLUMNSTORE", {"tab\there"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto index = extractSortKey(c.definition);
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(names(*index), c.want);
    EXPECT_EQ(index->Name().String(), "");
    EXPECT_EQ(index->Kind(), IndexKind::SortKey);
  }
}

TEST(ExtractSegmentSize, SettingOrDefault) {
  struct Case {
    int line;
    std::string_view definition;
    std::int64_t want;
  };
  // Digits are read as decimal even with leading zeros, so 000042 is 42 and not octal. A minus
  // sign is no digit, so -5 counts as no setting and gives the default, whereas an explicit 0 is
  // kept. With two settings the first wins.
  const Case cases[] = {
      {__LINE__, ") COLUMNSTORE_SEGMENT_ROWS=102400 SQL_MODE='x'", 102400},
      {__LINE__, ") AUTOSTATS_CARDINALITY_MODE=INCREMENTAL", 1024000},
      {__LINE__, ") COLUMNSTORE_SEGMENT_ROWS=0", 0},
      {__LINE__, ") COLUMNSTORE_SEGMENT_ROWS=000042", 42},
      {__LINE__, ") COLUMNSTORE_SEGMENT_ROWS=9223372036854775807", 9223372036854775807},
      {__LINE__, ") COLUMNSTORE_SEGMENT_ROWS=", 1024000},
      {__LINE__, ") COLUMNSTORE_SEGMENT_ROWS=-5", 1024000},
      {__LINE__, ") columnstore_segment_rows=5", 1024000},
      {__LINE__, "COLUMNSTORE_SEGMENT_ROWS=7 COLUMNSTORE_SEGMENT_ROWS=8", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<std::int64_t> got = extractSegmentSize(c.definition);
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ExtractSegmentSize, TooLargeIsANumberError) {
  struct Case {
    int line;
    std::string_view definition;
    std::string want;
  };
  // The first value is one above the largest signed 64-bit integer, which the previous test
  // accepts. The message quotes just the digits, so the trailing X=1 does not appear in it.
  const Case cases[] = {
      {__LINE__, ") COLUMNSTORE_SEGMENT_ROWS=9223372036854775808",
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {__LINE__, ") COLUMNSTORE_SEGMENT_ROWS=99999999999999999999 X=1",
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<std::int64_t> got = extractSegmentSize(c.definition);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.want);
  }
}

}  // namespace
}  // namespace tabrix::schema
