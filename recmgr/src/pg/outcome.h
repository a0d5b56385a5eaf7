// outcome.h - what became of a transaction whose COMMIT went unanswered.
//
// A COMMIT whose answer is lost (the link cut while it travelled, the
// server's host gone) may or may not have committed, and a client that
// guesses wrong either loses its inserts or stores them twice.  So the
// transaction's first insert notes its transaction id and its record, and
// after reconnecting recmgr asks the server whether that record is there,
// which it is exactly when the transaction committed (the record's xmin
// and bytes must be the ones written: a server that lost its log and gave
// the id again to another transaction does not fool the check).  A
// transaction still in progress there (its COMMIT never arrived, and the
// server has not yet noticed that the client is gone) is ended first: its
// old session is terminated, which rolls it back.
#ifndef RECMGR_PG_OUTCOME_H
#define RECMGR_PG_OUTCOME_H

#include <chrono>
#include <cstdint>
#include <string>

#include "pg/conn.h"
#include "storage.h"

namespace recmgr::pg {

// How long recmgr goes on trying to reach the server to ask, after the
// loss was noticed; each attempt waits up to libpq's connect_timeout.
constexpr std::chrono::seconds kOutcomeWindow{15};

// What a transaction wrote first, and where.
struct Written {
  int64_t txid = 0;  // 0: nothing written yet
  int backend_pid = 0;
  RecordId first_id = 0;
  std::string first_record;
};

// After COMMIT on conn gave 20: 0 when the transaction committed; 20 when
// it did not (the reason says so: nothing was committed); 1000
// (RM_STATUS_OUTCOME_UNKNOWN) when the server could not be asked within
// kOutcomeWindow.  conn is usable again after 0 and 20.
Status LearnOutcome(Conn* conn, int64_t file_id, const Written& written);

// Adds to the call's failure reason that nothing was committed.
void NoteNothingCommitted();

}  // namespace recmgr::pg

#endif  // RECMGR_PG_OUTCOME_H
