// A column of a table: its name, its SQL type and a link back to the table
// that owns it.
#pragma once

#include <memory>

#include "model/schema/names.h"
#include "model/schema/sqltype.h"

namespace tabrix::schema {

class Table;

class Column {
 public:
  Column(ColumnName name, schema::SQLType sqlType);
  // The table links to its columns by address.
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;

  const ColumnName& Name() const { return name_; }
  const schema::SQLType& SQLType() const { return sqlType_; }
  // The owning table; null until the column is given to NewTable.
  const schema::Table* Table() const { return table_; }

 private:
  friend class schema::Table;

  ColumnName name_;
  schema::SQLType sqlType_;
  const schema::Table* table_ = nullptr;
};

// A detached column.
std::unique_ptr<Column> NewColumn(ColumnName name, SQLType sqlType);

}  // namespace tabrix::schema
