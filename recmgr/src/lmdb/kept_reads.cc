// kept_reads.cc - keeping read transactions between calls; the reaper.
#include "lmdb/kept_reads.h"

#include <thread>

#include "lmdb/file.h"
#include "platform/process.h"
#include "started_thread.h"

namespace recmgr {
namespace {

// Replaced in a child of fork, never destroyed: the parent's list names
// transactions whose reader slots are the parent's, and a reset by the
// child would let writers reuse pages the parent still reads.
KeptReads* the_kept_reads = nullptr;

}  // namespace

KeptReads& KeptReads::Get() {
  static const bool made = [] {
    the_kept_reads = new KeptReads;
    platform::AtFork(nullptr, nullptr, ForgetParents);
    return true;
  }();
  (void)made;
  return *the_kept_reads;
}

// The child keeps its parent's blocks, which it cannot use (3), and with
// them their kept transactions: left alone, as the parent's files are
// (registry.cc).  Its own start with a list of none and no reaper.
void KeptReads::ForgetParents() { the_kept_reads = new KeptReads; }

bool KeptReads::Claim(KeptRead* read) {
  for (;;) {
    uint8_t seen = KeptRead::kKept;
    if (read->state.compare_exchange_strong(seen, KeptRead::kBusy, std::memory_order_acquire))
      return true;
    if (seen == KeptRead::kNone) return false;
    // The reaper (or a remap) holds it, under the list's mutex, to end it
    // or to look at it: once the mutex is free, it is kNone or kKept.
    MutexLock g(mu_);
  }
}

bool KeptReads::Keep(KeptRead* read, bool listed) {
  if (listed) {
    read->tick.store(tick_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    read->state.store(KeptRead::kKept, std::memory_order_release);
    return true;
  }
  MutexLock g(mu_);
  unsigned of_file = 0;
  for (const KeptRead* r : list_) of_file += r->file == read->file;
  if (of_file >= kMaxPerFile) return false;
  if (!reaping_) {
    // A short-lived process (a one-shot lookup, a find that lists some
    // hundred entries) would start the reaper only to end its reads at
    // exit: the process's first reads are given back, and the reads after
    // them, signs of many more to come, kept.
    if (reads_not_kept_ < kFirstReadsNotKept) {
      ++reads_not_kept_;
      return false;
    }
    platform::KeepLibraryLoaded();
    // Begun before this call returns (started_thread.h): its program may
    // end as soon as it does.
    if (!StartThread([this] { Reap(); })) return false;  // no thread to end it: not kept
    reaping_ = true;
  }
  list_.push_back(read);
  read->tick.store(tick_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  read->state.store(KeptRead::kKept, std::memory_order_release);
  return true;
}

void KeptReads::Unlist(KeptRead* read) {
  MutexLock g(mu_);
  for (size_t i = 0; i < list_.size(); ++i)
    if (list_[i] == read) {
      list_[i] = list_.back();
      list_.pop_back();
      break;
    }
  read->txn = nullptr;
  read->state.store(KeptRead::kNone, std::memory_order_release);
}

void KeptReads::EndLocked(size_t at) {
  KeptRead* read = list_[at];
  read->file->readers_.Give(read->txn);
  read->txn = nullptr;
  list_[at] = list_.back();
  list_.pop_back();
  read->state.store(KeptRead::kNone, std::memory_order_release);
}

void KeptReads::Forget(KeptRead* read) {
  if (!Claim(read)) return;
  MutexLock g(mu_);
  for (size_t i = 0; i < list_.size(); ++i)
    if (list_[i] == read) {
      EndLocked(i);
      return;
    }
}

void KeptReads::EndAll(LmdbFile* file, bool wait_for_calls) {
  for (;;) {
    bool in_call = false;
    {
      MutexLock g(mu_);
      for (size_t i = list_.size(); i-- > 0;) {
        KeptRead* read = list_[i];
        if (read->file != file) continue;
        uint8_t seen = KeptRead::kKept;
        if (read->state.compare_exchange_strong(seen, KeptRead::kBusy, std::memory_order_acquire))
          EndLocked(i);
        else
          in_call = true;
      }
    }
    // A call that holds one reads a few pages and gives it back (kept, or
    // unlisted when it must renew): microseconds.
    if (!in_call || !wait_for_calls) return;
    std::this_thread::yield();
  }
}

// The reaper: every tick, ends the reads kept since before the previous
// tick that no call has claimed since.  It ends when none is left, and is
// started again by the next read kept.
void KeptReads::Reap() {
  MutexLock g(mu_);
  for (;;) {
    never_.WaitUntil(mu_, std::chrono::steady_clock::now() + kTick, [] { return false; });
    const uint32_t now = tick_.fetch_add(1, std::memory_order_relaxed) + 1;
    for (size_t i = list_.size(); i-- > 0;) {
      KeptRead* read = list_[i];
      uint8_t seen = KeptRead::kKept;
      if (!read->state.compare_exchange_strong(seen, KeptRead::kBusy, std::memory_order_acquire))
        continue;  // in a call
      // Its tick is read once it is held: a call's store comes before.
      if (now - read->tick.load(std::memory_order_relaxed) >= 2)
        EndLocked(i);
      else
        read->state.store(KeptRead::kKept, std::memory_order_release);
    }
    if (list_.empty()) {
      reaping_ = false;
      return;
    }
  }
}

}  // namespace recmgr
