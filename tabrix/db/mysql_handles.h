// Owners of the MariaDB Connector/C handles. A statement or result must be freed
// before the MYSQL it came from, so holders declare the MYSQL first.
#pragma once

#include <mysql.h>

#include <memory>

namespace tabrix::db {

template <auto Fn>
struct Free {
  template <class T>
  void operator()(T* p) const noexcept {
    Fn(p);
  }
};

using Mysql = std::unique_ptr<MYSQL, Free<mysql_close>>;
using MysqlStmt = std::unique_ptr<MYSQL_STMT, Free<mysql_stmt_close>>;
using MysqlResult = std::unique_ptr<MYSQL_RES, Free<mysql_free_result>>;

}  // namespace tabrix::db
