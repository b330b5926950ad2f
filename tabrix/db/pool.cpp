// Connection pool: reuse idle connections, drop the ones found dead.
#include "db/pool.h"

namespace tabrix::db {
namespace {

// Enough for statements nested four deep without reconnecting.
constexpr std::size_t kMaxIdle = 4;

}  // namespace

Pool::Pool(Config config) : config_(std::move(config)) {}

Result<std::unique_ptr<Conn>> Pool::acquire() {
  for (;;) {
    std::unique_ptr<Conn> conn;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    if (!config_.checkLiveness || conn->alive()) return conn;
    // Dead: dropped here, outside the lock.
  }
  return connect();
}

Result<std::unique_ptr<Conn>> Pool::connect() {
  return Conn::open(config_);
}

void Pool::release(std::unique_ptr<Conn> conn) {
  if (!conn || conn->broken() || mysql_more_results(conn->mysql())) return;
  std::lock_guard lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

}  // namespace tabrix::db
