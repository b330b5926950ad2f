// Names in the schema model. Each kind of name is its own type over the bytes
// the server reported: taken as they are and compared byte for byte.
#pragma once

#include <compare>
#include <string>
#include <utility>

namespace tabrix::schema {

template <class Tag>
class Text {
 public:
  Text() = default;
  explicit Text(std::string s) : s_(std::move(s)) {}

  const std::string& String() const { return s_; }

  // Byte order, for the maps keyed by name.
  friend bool operator==(const Text&, const Text&) = default;
  friend std::strong_ordering operator<=>(const Text&, const Text&) = default;

 private:
  std::string s_;
};

using DatabaseName = Text<struct DatabaseNameTag>;
using ColumnName = Text<struct ColumnNameTag>;
// Empty for the indexes derived from a table's definition text.
using IndexName = Text<struct IndexNameTag>;

class TableName : public Text<TableName> {
 public:
  using Text::Text;

  // Same length and same bytes.
  bool Equals(const TableName& o) const { return String() == o.String(); }
  // Strictly before o in byte order (bytes unsigned; a proper prefix first).
  bool LessThan(const TableName& o) const { return String().compare(o.String()) < 0; }
  bool Empty() const { return String().empty(); }
};

}  // namespace tabrix::schema
