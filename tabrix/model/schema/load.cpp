// The schema loader: catalogue queries, model building and the keys read out of
// the definition text.
#include "model/schema/load.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "internal/die.h"

namespace tabrix::schema {
namespace {

// The patterns read definition texts byte by byte (Latin-1), whatever their
// encoding: "." is any byte but a line feed, so a match stays within one line
// and a carriage return is an ordinary byte.
class DefinitionPatterns {
 public:
  DefinitionPatterns()
      : shardKey_(R"(SHARD KEY `.+` \((.*)\))", options()),
        sortKey_(R"(KEY `.+` \((.*)\) USING CLUSTERED COLUMNSTORE)", options()),
        segmentRows_(R"(COLUMNSTORE_SEGMENT_ROWS=(\d+))", options()) {
    for (const RE2* re : {&shardKey_, &sortKey_, &segmentRows_}) {
      // The patterns are constants: one that does not compile is a bug here.
      if (!re->ok()) internal::die(fmt::format("bad definition pattern: {}", re->error()));
    }
  }

  const RE2& shardKey() const { return shardKey_; }
  const RE2& sortKey() const { return sortKey_; }
  const RE2& segmentRows() const { return segmentRows_; }

 private:
  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }

  RE2 shardKey_;
  RE2 sortKey_;
  RE2 segmentRows_;
};

// Compiled on first use, then only read.
const DefinitionPatterns& patterns() {
  static const DefinitionPatterns compiled;
  return compiled;
}

// The column names of a key list such as "`a`,`b`": every piece between commas
// counts, empty ones too, and loses its first and last character (the back
// quotes). A piece too short to have both (an empty piece, or a single
// character) is kept as it stands: the column count still matches the list and
// nothing of the text is dropped.
std::vector<ColumnName> keyColumns(std::string_view list) {
  std::vector<ColumnName> columns;
  if (list.empty()) return columns;
  for (;;) {
    const size_t comma = list.find(',');
    std::string_view piece = list.substr(0, comma);
    if (piece.size() >= 2) piece = piece.substr(1, piece.size() - 2);
    columns.emplace_back(std::string(piece));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return columns;
}

std::unique_ptr<Index> extractKey(std::string_view createTable, const RE2& pattern,
                                  IndexKind kind) {
  re2::StringPiece list;
  std::vector<ColumnName> columns;
  if (RE2::PartialMatch(re2::StringPiece(createTable.data(), createTable.size()), pattern, &list)) {
    columns = keyColumns(std::string_view(list.data(), list.size()));
  }
  return NewIndex(IndexName(), std::move(columns), kind);
}

}  // namespace

std::unique_ptr<Index> extractShardKey(std::string_view createTable) {
  return extractKey(createTable, patterns().shardKey(), IndexKind::ShardKey);
}

std::unique_ptr<Index> extractSortKey(std::string_view createTable) {
  return extractKey(createTable, patterns().sortKey(), IndexKind::SortKey);
}

Result<std::int64_t> extractSegmentSize(std::string_view createTable) {
  re2::StringPiece digits;
  if (!RE2::PartialMatch(re2::StringPiece(createTable.data(), createTable.size()),
                         patterns().segmentRows(), &digits)) {
    return defaultSegmentSize;
  }
  std::int64_t rows = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), rows);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    // Only ASCII digits match, so the one way to fail is a number too large;
    // the message has the form of the flag parser's number errors.
    return Error{fmt::format("strconv.ParseInt: parsing \"{}\": value out of range",
                             std::string_view(digits.data(), digits.size()))};
  }
  return rows;
}

}  // namespace tabrix::schema
