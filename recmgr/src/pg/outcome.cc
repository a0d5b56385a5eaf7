// outcome.cc - asking the server what became of an unanswered COMMIT.
#include "pg/outcome.h"

#include <thread>

#include "failure.h"
#include "pg/sql.h"

namespace recmgr::pg {

namespace {

// Ends the old session if it still runs our transaction (its pid alone
// might by now be another session's).  A role may end its own sessions.
constexpr const char* kEndOldSession =
    "SELECT pg_catalog.pg_terminate_backend(a.pid) FROM pg_catalog.pg_stat_activity a "
    "WHERE a.pid::pg_catalog.int8 = $1 AND a.usename = CURRENT_USER "
    "AND a.backend_xid::text::pg_catalog.int8 = ($2 % 4294967296)";

// Replaces the call's reason with reason.
void Renote(const std::string& reason) {
  ClearFailure();
  NoteFailure(reason.c_str());
}

}  // namespace

void NoteNothingCommitted() {
  const std::string why = LastFailure();
  Renote(why.empty() ? "nothing was committed" : why + ": nothing was committed");
}

Status LearnOutcome(Conn* conn, int64_t file_id, const Written& written) {
  // libpq's reason for the loss, kept for the answer.
  const std::string lost = LastFailure();
  const std::string sql = OutcomeSql(file_id);
  const auto deadline = std::chrono::steady_clock::now() + kOutcomeWindow;
  std::string why = lost;
  for (;;) {
    ClearFailure();
    Status st = conn->broken() ? conn->Reset() : Status{RM_STATUS_SUCCESS};
    if (st == RM_STATUS_SUCCESS) {
      Params params;
      params.AddInt64(written.txid);
      params.AddInt64(static_cast<int64_t>(written.first_id));
      params.AddBytes(written.first_record.data(), written.first_record.size());
      Result r;
      st = conn->Exec(sql.c_str(), params, Context::kOther, &r);
      if (st == RM_STATUS_SUCCESS && r.rows() == 1) {
        const bool running = r.length(0, 0) == 1 && r.bytes(0, 0)[0];
        const bool there = r.length(0, 1) == 1 && r.bytes(0, 1)[0];
        if (!running) {
          if (there) return RM_STATUS_SUCCESS;
          Renote(lost.empty() ? "the answer to the commit was lost" : lost);
          NoteNothingCommitted();
          return RM_STATUS_INACTIVE;
        }
        Params old;
        old.AddInt64(written.backend_pid);
        old.AddInt64(written.txid);
        conn->Exec(kEndOldSession, old, Context::kOther, nullptr);
      } else if (st != RM_STATUS_INACTIVE) {
        // The server answers but cannot tell (the file replaced meanwhile,
        // say): that is not an answer either way.
        why = "the server could not tell whether the commit was done";
        break;
      }
    }
    if (!LastFailure().empty()) why = LastFailure();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  Renote("the answer to the commit was lost (" + lost +
         "), and whether it was done could not be learnt (" + why +
         "): look at the file before doing it again");
  return RM_STATUS_OUTCOME_UNKNOWN;
}

}  // namespace recmgr::pg
