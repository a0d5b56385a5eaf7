// conn.cc - a connection: recmgr's fallback timeouts, the session's
// settings, statements, COPY and reconnection.
#include "pg/conn.h"

#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "platform/process.h"
#include "pg/libpq_loader.h"
#include "recmgr.h"

namespace recmgr::pg {

Result& Result::operator=(Result&& o) noexcept {
  if (this != &o) {
    PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

int64_t Result::int64(int row, int col) const {
  const uint8_t* p = bytes(row, col);
  if (length(row, col) != 8) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

void Params::AddBytes(const void* data, size_t size) {
  if (n_ == kMax) return;
  // libpq reads a zero-length binary value from a non-null pointer.
  values_[n_] = size ? static_cast<const char*>(data) : "";
  lengths_[n_] = static_cast<int>(size);
  formats_[n_] = 1;
  ++n_;
}

void Params::AddInt64(int64_t v) {
  if (n_ == kMax) return;
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i, u >>= 8) ints_[n_][i] = u & 0xff;
  AddBytes(ints_[n_], 8);
}

void Params::AddText(const std::string& s) {
  if (n_ == kMax) return;
  values_[n_] = s.c_str();
  lengths_[n_] = 0;
  formats_[n_] = 0;
  ++n_;
}

Status Conn::Open(std::unique_ptr<Conn>* out) {
  // Every connection starts here, so nothing reaches libpq before it is
  // loaded; without it the server is as unreachable as a stopped one.
  if (!LoadLibpq()) return RM_STATUS_INACTIVE;
  // Only our fallbacks are given here, each for a setting that libpq's
  // environment and service file leave unset; everything else comes from
  // them.  Without these a call on a dead network waits for the system's
  // TCP timeouts (a quarter of an hour for unacknowledged data, hours for
  // an answer that never comes): a connection is given up once sent data
  // stays unacknowledged for 10 s, or once an idle wait for an answer gets
  // no reply to 3 keepalive probes after 5 s (about 11 s), and a
  // connection attempt after 10 s.
  static const char* const kFallbacks[][2] = {
      {"connect_timeout", "10"},    {"keepalives", "1"},       {"keepalives_idle", "5"},
      {"keepalives_interval", "2"}, {"keepalives_count", "3"}, {"tcp_user_timeout", "10000"},
  };
  constexpr size_t kCount = sizeof kFallbacks / sizeof kFallbacks[0];
  const char* keys[kCount + 2] = {"fallback_application_name"};
  const char* values[kCount + 2] = {"recmgr"};
  size_t n = 1;
  PQconninfoOption* given = PQconndefaults();
  for (const auto& fallback : kFallbacks) {
    bool set = false;
    for (PQconninfoOption* o = given; o && o->keyword; ++o) {
      if (std::strcmp(o->keyword, fallback[0]) == 0) {
        set = o->val != nullptr && *o->val != '\0';
      }
    }
    if (!set) {
      keys[n] = fallback[0];
      values[n++] = fallback[1];
    }
  }
  PQconninfoFree(given);
  PGconn* c = PQconnectdbParams(keys, values, 0);
  if (c == nullptr) return RM_STATUS_INACTIVE;
  // The server's notices (a warning that it shuts down, say) are not ours
  // to print: libpq would write them to the application's standard error.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  std::unique_ptr<Conn> conn(new Conn(c));
  if (conn->broken()) {
    NoteFailure(PQerrorMessage(c));
    return RM_STATUS_INACTIVE;
  }
  Status st = conn->Ready();
  if (st != RM_STATUS_SUCCESS) return st;
  *out = std::move(conn);
  return RM_STATUS_SUCCESS;
}

Conn::Conn(PGconn* c) : conn_(c), owner_(platform::ProcessId()) {}

// Sends libpq's terminate message, so that the server logs a normal end.
// A connection inherited over fork is left as it is (its memory too).
Conn::~Conn() {
  if (owner_ == platform::ProcessId()) PQfinish(conn_);
}

Status Conn::Ready() {
  // The search path is pinned so that no object in another schema can
  // stand in for a built-in; every name of ours is schema-qualified.  A
  // lock not obtained within seconds gives "file in use", not a hang.  An
  // insert that returned 0 must be on the server's disk, so a session that
  // was told not to wait for its commits is told to wait again.
  return Command(
      "SELECT pg_catalog.set_config('search_path', 'pg_catalog', false), "
      "CASE WHEN pg_catalog.current_setting('lock_timeout') = '0' "
      "THEN pg_catalog.set_config('lock_timeout', '5s', false) END, "
      "CASE WHEN pg_catalog.current_setting('synchronous_commit') = 'off' "
      "THEN pg_catalog.set_config('synchronous_commit', 'on', false) END",
      Context::kOther);
}

std::atomic<uint64_t> Conn::round_trips_{0};

Status Conn::Exec(const char* sql, const Params& params, Context context, Result* out) {
  Waited();
  Result r(PQexecParams(conn_, sql, params.count(), nullptr, params.values(), params.lengths(),
                        params.formats(), 1));
  Status st = StatusFromResult(r.get(), conn_, context);
  if (out) *out = std::move(r);
  return st;
}

Status Conn::Command(const char* sql, Context context) {
  Waited();
  Result r(PQexec(conn_, sql));
  return StatusFromResult(r.get(), conn_, context);
}

Status Conn::Commit() {
  Waited();
  Result r(PQexec(conn_, "COMMIT"));
  Status st = StatusFromResult(r.get(), conn_, Context::kOther);
  // The server answers ROLLBACK to a COMMIT of an aborted transaction.
  if (st == RM_STATUS_SUCCESS && std::strcmp(PQcmdStatus(r.get()), "COMMIT") != 0) {
    st = RM_STATUS_IO_ERROR;
  }
  return st;
}

Status Conn::Prepare(const std::string& name, const std::string& sql, int param_count) {
  if (prepared_.count(name)) return RM_STATUS_SUCCESS;
  Waited();
  Result r(PQprepare(conn_, name.c_str(), sql.c_str(), param_count, nullptr));
  Status st = StatusFromResult(r.get(), conn_, Context::kOther);
  if (st == RM_STATUS_SUCCESS) prepared_.insert(name);
  return st;
}

Status Conn::ExecPrepared(const std::string& name, const Params& params, Context context,
                          Result* out) {
  Waited();
  Result r(PQexecPrepared(conn_, name.c_str(), params.count(), params.values(), params.lengths(),
                          params.formats(), 1));
  Status st = StatusFromResult(r.get(), conn_, context);
  if (out) *out = std::move(r);
  return st;
}

Status Conn::CopyBegin(const std::string& sql) {
  Waited();
  Result r(PQexec(conn_, sql.c_str()));
  if (r.get() != nullptr && PQresultStatus(r.get()) == PGRES_COPY_IN) return RM_STATUS_SUCCESS;
  Status st = StatusFromResult(r.get(), conn_, Context::kOther);
  return st != RM_STATUS_SUCCESS ? st : Status{RM_STATUS_IO_ERROR};
}

Status Conn::CopyPut(const std::string& data) {
  if (data.empty()) return RM_STATUS_SUCCESS;
  if (PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) == 1) {
    return RM_STATUS_SUCCESS;
  }
  return broken() ? Status{RM_STATUS_INACTIVE} : Status{RM_STATUS_IO_ERROR};
}

Status Conn::CopyEnd(const char* error) {
  Waited();
  Status st = RM_STATUS_SUCCESS;
  if (PQputCopyEnd(conn_, error) != 1) {
    st = broken() ? Status{RM_STATUS_INACTIVE} : Status{RM_STATUS_IO_ERROR};
  }
  // The COPY's outcome, then nothing: every result is read, so that the
  // connection takes statements again.
  for (;;) {
    Result r(PQgetResult(conn_));
    if (r.get() == nullptr) break;
    // Still taking data: the end could not be sent.
    if (PQresultStatus(r.get()) == PGRES_COPY_IN) {
      if (st == RM_STATUS_SUCCESS) st = RM_STATUS_IO_ERROR;
      break;
    }
    Status got = StatusFromResult(r.get(), conn_, Context::kOther);
    if (st == RM_STATUS_SUCCESS) st = got;
    if (broken()) break;
  }
  if (st == RM_STATUS_SUCCESS && broken()) st = RM_STATUS_INACTIVE;
  return st;
}

Status Conn::Reset() {
  prepared_.clear();
  PQreset(conn_);
  if (broken()) {
    NoteFailure(PQerrorMessage(conn_));
    return RM_STATUS_INACTIVE;
  }
  return Ready();
}

bool Conn::in_transaction() const {
  PGTransactionStatusType t = PQtransactionStatus(conn_);
  return t == PQTRANS_INTRANS || t == PQTRANS_INERROR || t == PQTRANS_ACTIVE;
}

}  // namespace recmgr::pg
