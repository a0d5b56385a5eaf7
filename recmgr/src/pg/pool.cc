// pool.cc - lending idle connections, and what fork does to them.
#include "pg/pool.h"

#include <pthread.h>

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

namespace {
Pool* the_pool = nullptr;
}  // namespace

Pool::Pool() {
  the_pool = this;
  pthread_atfork(LockForFork, UnlockAfterFork, ForgetAfterFork);
}

void Pool::LockForFork() { the_pool->mu_.lock(); }
void Pool::UnlockAfterFork() { the_pool->mu_.unlock(); }
void Pool::ForgetAfterFork() {
  for (auto& c : the_pool->idle_) the_pool->forgotten_.push_back(std::move(c));
  the_pool->idle_.clear();
  the_pool->mu_.unlock();
}

Status Pool::Borrow(Lease* out) {
  std::unique_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (conn && conn->broken() && conn->Reset() != RM_STATUS_SUCCESS) conn.reset();
  if (!conn) {
    Status st = Conn::Open(&conn);
    if (st != RM_STATUS_SUCCESS) return st;
  }
  *out = Lease(this, std::move(conn));
  return RM_STATUS_SUCCESS;
}

void Pool::Put(std::unique_ptr<Conn> conn) {
  // A connection left inside a transaction, or a broken one, is not
  // lent again as it is.
  if (conn->in_transaction()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(conn));
      return;
    }
  }
  // Enough are idle: this one closes, outside the lock.
}

}  // namespace recmgr::pg
