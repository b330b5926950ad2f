// The SQL type text of a column as the server reports it; the loader appends
// " NULL" for nullable columns.
#pragma once

#include "model/schema/names.h"

namespace tabrix::schema {

using SQLType = Text<struct SQLTypeTag>;

}  // namespace tabrix::schema
