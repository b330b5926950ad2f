// Columns of the schema model and their constructor.
#include "model/schema/column.h"

#include <utility>

namespace tabrix::schema {

Column::Column(ColumnName name, schema::SQLType sqlType)
    : name_(std::move(name)), sqlType_(std::move(sqlType)) {}

std::unique_ptr<Column> NewColumn(ColumnName name, SQLType sqlType) {
  return std::make_unique<Column>(std::move(name), std::move(sqlType));
}

}  // namespace tabrix::schema
