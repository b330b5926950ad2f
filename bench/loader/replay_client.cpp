/*
 * Runs the logged statements one after another on a single connection and adds up the rows they
 * return. replay sends plain text through runText; for a parameterised statement it first looks up
 * the text among those already prepared, then hands the handle to runPrepared. Both read a result
 * to its end before the next statement goes out, because the rows are streamed and the connection
 * is busy until then. The first error stops the run.
 */
#include "replay_client.h"

#include <mysql.h>

#include <map>
#include <memory>

namespace tabrix::bench {
namespace {

// Makes a C release function into a deleter type without state; unique_ptr does not call it for a
// null pointer.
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

Error clientError(MYSQL* m) {
  return Error{mysql_error(m)};
}
// Failures of mysql_stmt_ calls are recorded on the statement handle, so they are read from there
// and not from the connection.
Error statementError(MYSQL_STMT* s) {
  return Error{mysql_stmt_error(s)};
}

Result<long> runText(MYSQL* m, const std::string& text) {
  if (mysql_real_query(m, text.data(), text.size()) != 0) return clientError(m);
  MysqlResult result(mysql_use_result(m));
  // No result means one of two things: with a field count of 0 the statement simply returns no
  // rows, otherwise fetching the result failed.
  if (!result) return mysql_field_count(m) == 0 ? Result<long>(0L) : clientError(m);
  long rows = 0;
  while (mysql_fetch_row(result.get())) ++rows;
  // mysql_fetch_row returns null both at the end and on an error; only the error number tells them
  // apart.
  if (mysql_errno(m) != 0) return clientError(m);
  return rows;
}

// Binds every result column to one shared buffer: the rows are read, not kept.
Result<long> runPrepared(MYSQL_STMT* stmt, const std::vector<std::string>& parameters) {
  std::vector<MYSQL_BIND> in(parameters.size());
  // The bindings keep pointers into this vector, so it gets its full size here and must not grow
  // before the execute.
  std::vector<unsigned long> lengths(parameters.size());
  for (size_t i = 0; i < parameters.size(); ++i) {
    lengths[i] = parameters[i].size();
    in[i] = MYSQL_BIND{};
    in[i].buffer_type = MYSQL_TYPE_STRING;
    in[i].buffer = const_cast<char*>(parameters[i].data());
    in[i].buffer_length = lengths[i];
    in[i].length = &lengths[i];
  }
  if (!in.empty() && mysql_stmt_bind_param(stmt, in.data())) return statementError(stmt);
  if (mysql_stmt_execute(stmt) != 0) return statementError(stmt);
  const unsigned columns = mysql_stmt_field_count(stmt);
  std::vector<MYSQL_BIND> out(columns);
  std::vector<unsigned long> outLengths(columns);
  std::vector<my_bool> nulls(columns);
  std::string buffer(1 << 16, '\0');
  for (unsigned i = 0; i < columns; ++i) {
    out[i] = MYSQL_BIND{};
    out[i].buffer_type = MYSQL_TYPE_STRING;
    out[i].buffer = buffer.data();
    out[i].buffer_length = buffer.size();
    out[i].length = &outLengths[i];
    out[i].is_null = &nulls[i];
  }
  if (columns > 0 && mysql_stmt_bind_result(stmt, out.data())) return statementError(stmt);
  long rows = 0;
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    // Only 1 is an error. A value longer than the 65536-byte buffer gives MYSQL_DATA_TRUNCATED,
    // and its row still counts.
    if (rc == 1) return statementError(stmt);
    ++rows;
  }
  mysql_stmt_free_result(stmt);
  return rows;
}

}  // namespace

Result<long> replay(const ReplayTarget& target, const std::vector<LoggedStatement>& statements) {
  Mysql m(mysql_init(nullptr));
  if (!m) return Error{"mysql_init failed"};
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  if (!mysql_real_connect(m.get(), target.host.c_str(), target.user.c_str(),
                          target.password.c_str(), nullptr, static_cast<unsigned>(target.port),
                          nullptr, 0)) {
    return clientError(m.get());
  }
  // Declared after the connection, so on an early return too the statements are destroyed first.
  // The key is the text alone: a statement tabrix prepared on two connections is prepared once
  // here.
  std::map<std::string, MysqlStmt> prepared;
  long rows = 0;
  for (const LoggedStatement& s : statements) {
    Result<long> got = 0L;
    if (!s.prepared) {
      got = runText(m.get(), s.text);
    } else {
      auto it = prepared.find(s.text);
      if (it == prepared.end()) {
        MysqlStmt stmt(mysql_stmt_init(m.get()));
        if (!stmt) return clientError(m.get());
        if (mysql_stmt_prepare(stmt.get(), s.text.data(), s.text.size()) != 0) {
          return statementError(stmt.get());
        }
        it = prepared.emplace(s.text, std::move(stmt)).first;
      }
      got = runPrepared(it->second.get(), s.parameters);
    }
    if (!got) return got.error();
    rows += *got;
  }
  // Statements close before their connection.
  prepared.clear();
  return rows;
}

}  // namespace tabrix::bench
