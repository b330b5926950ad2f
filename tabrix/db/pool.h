// The connections of one database handle: idle ones wait here between statements.
// Safe for use from several threads.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "db/config.h"
#include "db/conn.h"
#include "internal/error.h"

namespace tabrix::db {

class Pool {
 public:
  explicit Pool(Config config);

  const Config& config() const { return config_; }

  // An idle connection that still looks alive, or else a new one.
  Result<std::unique_ptr<Conn>> acquire();
  // Always a new connection.
  Result<std::unique_ptr<Conn>> connect();
  // Keeps conn for the next statement unless it is broken or enough are idle.
  void release(std::unique_ptr<Conn> conn);


 private:
  const Config config_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace tabrix::db
