// pool.h - the process's idle connections to the server.
//
// Every read and write borrows a connection for as long as it needs one (a
// read for one statement, a transaction until it ends), so the number of
// server sessions follows the calls running at once, not the open files.
// Sessions end cleanly, with libpq's terminate message, so that the
// server's log tells a healthy client from a lost one: the idle ones a
// moment (kLinger) after the process's last open file closed, unless a
// file is opened again meanwhile (so that opening and closing a file again
// and again costs no new session each time), and when the process exits.
#ifndef RECMGR_PG_POOL_H
#define RECMGR_PG_POOL_H

#include <chrono>
#include <condition_variable>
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

  // An open file of the process was made, or has closed: kLinger after the
  // last close the idle sessions end.
  void FileOpened();
  void FileClosed();

 private:
  static constexpr size_t kMaxIdle = 8;
  static constexpr std::chrono::milliseconds kLinger{1000};
  static void LockForFork();
  static void UnlockAfterFork();
  static void ForgetAfterFork();
  static void CloseAtExit();
  // Notes that no file is open, and has the closer thread end the idle
  // sessions kLinger from now.  mu_ is held.
  void UnusedLocked();
  void CloseWhenUnused();
  void EndSessionsAtExit(const Conn& opened);

  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::condition_variable changed_;
  size_t open_files_ = 0;
  std::chrono::steady_clock::time_point unused_since_;
  bool closer_running_ = false;
  bool closing_now_ = false;  // the closer thread is ending sessions
  bool exiting_ = false;      // connections given back now close
  bool exit_handler_ = false;
  bool exit_handler_after_tls_ = false;
  // Connections inherited over fork(), kept but never used or closed (the
  // pool lives as long as the process).
  std::vector<std::unique_ptr<Conn>> forgotten_;
};

}  // namespace recmgr::pg

#endif  // RECMGR_PG_POOL_H
