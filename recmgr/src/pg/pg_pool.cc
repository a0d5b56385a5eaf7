#include "pg_pool.h"

#include <unistd.h>

namespace recmgr::pg {

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Return();
    pool_ = o.pool_;
    conn_ = std::move(o.conn_);
    o.pool_ = nullptr;
  }
  return *this;
}

void Lease::Return() {
  if (pool_ && conn_) pool_->Put(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
}

int16_t Pool::Borrow(Lease* out) {
  std::unique_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pid_t pid = getpid();
    if (pid != pid_) {
      // A child of fork() shares its parent's sockets: closing them
      // properly would end the parent's sessions, so they are forgotten.
      for (auto& c : idle_) forgotten_.push_back(std::move(c));
      idle_.clear();
      pid_ = pid;
    }
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (conn && conn->broken() && conn->Reset() != 0) conn.reset();
  if (!conn) {
    int16_t st = Conn::Open(&conn);
    if (st != 0) return st;
  }
  *out = Lease(this, std::move(conn));
  return 0;
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  // A connection left inside a transaction, or a broken one, is not
  // lent again as it is.
  if (conn->in_transaction()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (getpid() != pid_) {
    forgotten_.push_back(std::move(conn));
    return;
  }
  if (idle_.size() >= kMaxIdle) return;
  idle_.push_back(std::move(conn));
}

}  // namespace recmgr::pg
