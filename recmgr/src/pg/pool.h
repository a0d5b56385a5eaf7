// pool.h - the process's idle connections to the server.
//
// Every read and write borrows a connection for as long as it needs one (a
// read for one statement, a transaction until it ends), so the number of
// server sessions follows the calls running at once, not the open files.
#ifndef RECMGR_PG_POOL_H
#define RECMGR_PG_POOL_H

#include <memory>
#include <mutex>
#include <vector>

#include "pg/conn.h"

namespace recmgr::pg {

class Pool;

// A borrowed connection; returned to its pool when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { Return(); }

  Conn* operator->() const { return conn_.get(); }
  Conn* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  void Return();

 private:
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// The process has one Pool (the backend's).  A child of fork() never uses
// or closes its parent's connections: closing them would end the parent's
// sessions, and sharing a socket would mix their messages.
class Pool {
 public:
  Pool();

  // Lends an idle connection, reconnecting it if the server dropped it, or
  // opens a new one.  Returns 0, or 20 when the server cannot be reached.
  Status Borrow(Lease* out);
  void Put(std::unique_ptr<Conn> conn);

 private:
  static constexpr size_t kMaxIdle = 8;
  static void LockForFork();
  static void UnlockAfterFork();
  static void ForgetAfterFork();

  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  // Connections inherited over fork(), kept but never used or closed (the
  // pool lives as long as the process).
  std::vector<std::unique_ptr<Conn>> forgotten_;
};

}  // namespace recmgr::pg

#endif  // RECMGR_PG_POOL_H
