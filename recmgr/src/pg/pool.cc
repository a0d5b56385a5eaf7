// pool.cc - lending idle connections, and what fork does to them.
#include "pg/pool.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/process.h"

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
  platform::AtFork(LockForFork, UnlockAfterFork, ForgetAfterFork);
}

void Pool::LockForFork() { the_pool->mu_.lock(); }
void Pool::UnlockAfterFork() { the_pool->mu_.unlock(); }
void Pool::ForgetAfterFork() {
  for (auto& c : the_pool->idle_) the_pool->forgotten_.push_back(std::move(c));
  the_pool->idle_.clear();
  // The closer thread is the parent's: the child starts one of its own.
  the_pool->closer_running_ = false;
  the_pool->closing_now_ = false;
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
    EndSessionsAtExit(*conn);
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
    if (idle_.size() < kMaxIdle && !exiting_) {
      idle_.push_back(std::move(conn));
      if (open_files_ == 0) UnusedLocked();
      return;
    }
  }
  // Enough are idle: this one closes, outside the lock.
}

void Pool::FileOpened() {
  std::lock_guard<std::mutex> lock(mu_);
  ++open_files_;
}

void Pool::FileClosed() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--open_files_ == 0) UnusedLocked();
}

void Pool::UnusedLocked() {
  unused_since_ = std::chrono::steady_clock::now();
  if (closer_running_) {
    changed_.notify_all();
    return;
  }
  platform::KeepLibraryLoaded();
  try {
    std::thread([this] { CloseWhenUnused(); }).detach();
    closer_running_ = true;
  } catch (const std::system_error&) {
    // No thread: the sessions end at exit instead.
  }
}

// The closer thread, once started, lives as long as the process (the pool
// is never destroyed): it ends the idle sessions once no file has been
// open for kLinger.
void Pool::CloseWhenUnused() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (exiting_ || open_files_ > 0 || idle_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto due = unused_since_ + kLinger;
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    std::vector<std::unique_ptr<Conn>> closing;
    closing.swap(idle_);
    closing_now_ = true;
    lock.unlock();
    closing.clear();
    lock.lock();
    closing_now_ = false;
    changed_.notify_all();
  }
}

void Pool::CloseAtExit() {
  Pool* p = the_pool;
  std::vector<std::unique_ptr<Conn>> closing;
  {
    std::unique_lock<std::mutex> lock(p->mu_);
    p->exiting_ = true;
    // Sessions the closer thread is ending are ended before TLS goes.
    p->changed_.wait_for(lock, std::chrono::seconds(1), [p] { return !p->closing_now_; });
    closing.swap(p->idle_);
  }
}

// Exit handlers run in the reverse order of their registration, and the
// TLS library that libpq starts registers one that ends it: ours is
// registered after the first connection, and again after the first one
// over TLS, so that it runs while TLS still works.  Running it twice is
// harmless.  A child of fork has none of its parent's connections idle.
void Pool::EndSessionsAtExit(const Conn& opened) {
  const bool tls = opened.uses_tls();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (exit_handler_ && (exit_handler_after_tls_ || !tls)) return;
    exit_handler_ = true;
    exit_handler_after_tls_ = exit_handler_after_tls_ || tls;
  }
  std::atexit(CloseAtExit);
}

}  // namespace recmgr::pg
