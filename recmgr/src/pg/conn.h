// conn.h - one libpq connection of the PostgreSQL backend.
//
// Where the server is and who we are come from libpq's own environment and
// files only (PGHOST, PGPORT, PGDATABASE, PGUSER, PGSERVICE, the password
// file, ...); nothing of a file name reaches the connection settings.
// Statements are parameterised; parameters and results travel in binary.
//
// A Conn is not thread-safe: its owner serialises calls on it.
#ifndef RECMGR_PG_CONN_H
#define RECMGR_PG_CONN_H

#include <libpq-fe.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "pg/status.h"

namespace recmgr::pg {

// Owns one PGresult.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Result& operator=(Result&& o) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result() { PQclear(r_); }

  PGresult* get() const { return r_; }
  int rows() const { return r_ ? PQntuples(r_) : 0; }
  bool null(int row, int col) const { return PQgetisnull(r_, row, col); }
  const uint8_t* bytes(int row, int col) const {
    return reinterpret_cast<const uint8_t*>(PQgetvalue(r_, row, col));
  }
  int length(int row, int col) const { return PQgetlength(r_, row, col); }
  // A binary int8 column.
  int64_t int64(int row, int col) const;

 private:
  PGresult* r_ = nullptr;
};

// Parameters of one statement: byte strings, int8 values and texts.  Bytes
// and texts are referred to, not copied: they must outlive the statement.
class Params {
 public:
  static constexpr int kMax = 32;
  void AddBytes(const void* data, size_t size);
  void AddInt64(int64_t v);
  void AddText(const std::string& s);  // a text parameter, for names
  int count() const { return n_; }
  const char* const* values() const { return values_; }
  const int* lengths() const { return lengths_; }
  const int* formats() const { return formats_; }

 private:
  int n_ = 0;
  const char* values_[kMax] = {};
  int lengths_[kMax] = {};
  int formats_[kMax] = {};
  unsigned char ints_[kMax][8] = {};
};

class Conn {
 public:
  // Opens a connection from libpq's environment and readies the session
  // (a fixed search path; a lock timeout unless the environment set one).
  // Connection, keepalive and TCP timeouts that libpq's settings leave
  // unset are recmgr's own, so that no call waits on a dead network for
  // longer than about 11 s before its connection is given up.
  // Returns 0, or 20 when the server cannot be reached or refuses us.
  static Status Open(std::unique_ptr<Conn>* out);

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs sql with params (binary results).  Returns the status of the
  // outcome; *out holds the result when there is one.
  Status Exec(const char* sql, const Params& params, Context context, Result* out);
  // Runs sql without parameters or results (BEGIN, COMMIT, ...).
  Status Command(const char* sql, Context context);

  // Commits the open transaction.  Returns 0 only if the server committed
  // it (a transaction it had aborted gives 2).
  Status Commit();

  // Prepares sql under name once per connection; later calls with the same
  // name are free.  Returns a status.
  Status Prepare(const std::string& name, const std::string& sql, int param_count);
  Status ExecPrepared(const std::string& name, const Params& params, Context context, Result* out);

  // COPY ... FROM STDIN (binary): CopyBegin sends the statement and waits
  // for the server to take data; CopyPut hands data to libpq, which sends
  // it as its buffer fills, without waiting for any answer; CopyEnd ends
  // the data (error non-null: abandons the COPY with that message) and
  // waits for the outcome of the whole COPY.  Each returns a status.
  Status CopyBegin(const std::string& sql);
  Status CopyPut(const std::string& data);
  Status CopyEnd(const char* error);

  // Statements that waited for the server's answer, by every connection of
  // the process: the round trips of the work, for tests and measurements.
  static uint64_t round_trips() { return round_trips_.load(); }

  // True when the session runs over TLS.
  bool uses_tls() const { return PQsslInUse(conn_) != 0; }
  // The server process of this session (0 when there is none).
  int backend_pid() const { return PQbackendPID(conn_); }
  // True when the connection is gone (server stopped, network lost).
  bool broken() const { return PQstatus(conn_) != CONNECTION_OK; }
  // Tries once to reconnect a broken connection; prepared statements are
  // forgotten.  Returns 0 or 20.
  Status Reset();
  // Runs call, a statement sent outside any transaction, and once more
  // when it gave 20 because the connection had been lost (the server
  // restarted, say) and it could be made again.  Nothing of ours was
  // committed by the failed statement, so repeating it is safe.
  template <typename Call>
  Status Retried(Call call) {
    Status st = call();
    if (st == RM_STATUS_INACTIVE && broken() && Reset() == RM_STATUS_SUCCESS) st = call();
    return st;
  }
  // True inside an explicit transaction (BEGIN without COMMIT yet), or
  // while a statement is still running (a COPY left unfinished).
  bool in_transaction() const;

 private:
  explicit Conn(PGconn* c);
  Status Ready();

  static void Waited() { round_trips_.fetch_add(1, std::memory_order_relaxed); }

  static std::atomic<uint64_t> round_trips_;
  PGconn* conn_;
  // The process that opened it: a child of fork never ends its parent's
  // session, which libpq's close would do (its terminate message).
  uint64_t owner_;
  std::unordered_set<std::string> prepared_;
};

}  // namespace recmgr::pg

#endif  // RECMGR_PG_CONN_H
