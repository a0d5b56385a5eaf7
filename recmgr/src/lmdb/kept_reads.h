// kept_reads.h - read transactions that position blocks keep between
// calls, and the process's thread that ends those nobody uses.
//
// A block that reads a file through LMDB's lock table keeps its read
// transaction and cursors after a call.  Its next call, when the file has
// no newer commit, reads on where its cursor stands: no renewal, and a get
// next is one step.  A kept transaction pins its snapshot (a writer cannot
// reuse the pages it sees), so one that no call has used for one to two
// ticks of the reaper (kTick) is reset and goes back to the file's pool:
// a process that stops calling pins nothing after kIdleBound.  Readers
// without the table (readers_mark.h) never keep one: their lock on the
// mark byte must be let go between calls.
//
// Who holds a KeptRead is told by its state: kKept, the list (the reaper
// may end it); kBusy, the call using it or whoever is ending it; kNone,
// nobody (no transaction).  The state moves by compare-and-swap, so a
// call's claim costs no lock; the list's mutex is taken only to list a
// read, to end one, and by the reaper's pass.  A call that claimed its
// kept read takes no map lock either: a remap waits for it (EndAll).
#ifndef RECMGR_LMDB_KEPT_READS_H
#define RECMGR_LMDB_KEPT_READS_H

#include <lmdb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "mutex.h"

namespace recmgr {

class LmdbFile;

struct KeptRead {
  enum : uint8_t { kNone, kKept, kBusy };
  explicit KeptRead(LmdbFile* f) : file(f) {}
  LmdbFile* const file;
  std::atomic<uint8_t> state{kNone};
  std::atomic<uint32_t> tick{0};  // the reaper's tick when it was last kept
  MDB_txn* txn = nullptr;         // belongs to whoever the state names
};

class KeptReads {
 public:
  static constexpr std::chrono::milliseconds kTick{250};
  // A read kept at some tick is ended at the second tick after it.
  static constexpr std::chrono::milliseconds kIdleBound = 2 * kTick;
  // Per file and process: each kept read holds one of the file's reader
  // slots, which all processes share (kMaxReaders).
  static constexpr unsigned kMaxPerFile = 32;
  // Reads of a process given back before any is kept (no reaper started).
  // Starting and ending the reaper costs a process about what a thousand
  // kept reads save (0.15 to 0.3 ms against 0.2 to 0.4 us a read): one
  // that makes fewer, such as any short-lived program's lookups, never
  // gains by it; one that makes more loses at most as much again.
  static constexpr unsigned kFirstReadsNotKept = 1024;

  static KeptReads& Get();

  // For a call: true when read held a kept transaction, now the caller's
  // (state kBusy, still listed).  False when it held none (state kNone);
  // waits for the reaper's pass if that is ending it at this moment.
  bool Claim(KeptRead* read);
  // At the end of the caller's call: keeps read->txn for the next call.
  // listed: read came from Claim (it is listed already).  False when it
  // cannot be kept (the file's limit, no reaper thread, one of the
  // process's first reads): the caller gives
  // the transaction back, and read is kNone.
  bool Keep(KeptRead* read, bool listed);
  // The caller, which holds read from Claim, takes it off the list; the
  // transaction stays the caller's, read is kNone.
  void Unlist(KeptRead* read);
  // Ends read's kept transaction, if it has one: its block is closing.
  void Forget(KeptRead* read);
  // Ends every kept transaction of file: before the map is remapped
  // (with the map lock held exclusively, so no new call takes one), first
  // waiting for the calls that hold one (wait_for_calls); when the reader
  // slots run out, those no call holds.
  void EndAll(LmdbFile* file, bool wait_for_calls);

 private:
  KeptReads() = default;
  static void ForgetParents();
  // Under mu_: ends read (held kBusy by this thread) and unlists it.
  void EndLocked(size_t at) REQUIRES(mu_);
  void Reap();

  Mutex mu_;
  CondVar never_;  // the reaper sleeps on it for a tick
  std::vector<KeptRead*> list_ GUARDED_BY(mu_);
  bool reaping_ GUARDED_BY(mu_) = false;         // the reaper thread runs
  unsigned reads_not_kept_ GUARDED_BY(mu_) = 0;  // of the first kFirstReadsNotKept
  std::atomic<uint32_t> tick_{0};
};

}  // namespace recmgr

#endif  // RECMGR_LMDB_KEPT_READS_H
