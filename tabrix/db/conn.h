// One connection to the server, with the statements prepared on it.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "db/config.h"
#include "db/mysql_handles.h"
#include "internal/error.h"

namespace tabrix::db {

class Conn {
  // Only open() makes connections.
  struct Private {
    explicit Private() = default;
  };

 public:
  // Connects: TCP connect, handshake and login.
  static Result<std::unique_ptr<Conn>> open(const Config& config);
  // Puts the client settings on a fresh MYSQL without touching the network.
  static Status configure(MYSQL* mysql, const Config& config);

  Conn(Private, Mysql mysql) : mysql_(std::move(mysql)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  MYSQL* mysql() const { return mysql_.get(); }

  // Looks at the socket without a round trip: an idle connection whose peer has
  // closed, that reports an error, or that holds bytes nobody asked for is dead.
  bool alive() const;

  // The statement prepared from this text on this connection; prepared on first use.
  Result<MYSQL_STMT*> prepared(const std::string& text);

  // The connection's (or the statement's) last error. A client-side error leaves
  // the connection in an unknown state, so it is marked broken and not reused.
  Error fail();
  Error fail(MYSQL_STMT* stmt);

  unsigned lastErrno() const { return lastErrno_; }
  bool broken() const { return broken_; }

 private:
  Error record(unsigned code, const char* message);

  Mysql mysql_;
  // After mysql_: statements are closed before their connection.
  std::unordered_map<std::string, MysqlStmt> statements_;
  unsigned lastErrno_ = 0;
  bool broken_ = false;
};

// 2006 and 2013: the server went away between or during statements.
bool isLostConnection(unsigned code);

// The text of a client error. The connector's garbled message for a refused
// authentication method is replaced by our own.
Error clientError(unsigned code, const char* message);

}  // namespace tabrix::db
