// memory_backend.cc - the in-memory backend: contents as immutable
// snapshots, so a reader holds the one it read while a writer builds the
// next; a commit publishes the writer's copy.
#include "memory_backend.h"

#include <condition_variable>
#include <set>
#include <utility>
#include <vector>

namespace recmgr_test {

using recmgr::Cursor;
using recmgr::FileSpec;
using recmgr::FileStats;
using recmgr::Found;
using recmgr::RecordId;
using recmgr::Seek;
using recmgr::Status;
using recmgr::StorageFigures;
using recmgr::StorageFile;
using recmgr::Transaction;

// An index entry: the index key's bytes (std::string compares them as
// unsigned bytes), then the record id.
using Entry = std::pair<std::string, RecordId>;

// Keeps each file's records and indexes in a Kept, which files, transactions and cursors share.
// Begin claims the single writer's place and hands the latest snapshot to a transaction; its first
// insert copies that snapshot, and Commit makes the copy the latest one. A cursor reads either its
// transaction's view or the latest snapshot, and holds on to it so that the pointers it gave out
// stay good. MemoryBackend maps names to Kept objects and remembers open files only weakly.
struct MemoryBackend::Contents {
  std::map<RecordId, std::vector<uint8_t>> records;
  // One set for each key of the spec, in the same order. Entries with equal keys are ordered by
  // record id, and so by insertion.
  std::vector<std::set<Entry>> indexes;
  // The last id given out. The first record gets 1, which leaves 0 free as a search bound below
  // every real id.
  RecordId last_id = 0;
};

struct MemoryBackend::Kept {
  explicit Kept(const FileSpec& s) : spec(s) {
    auto empty = std::make_shared<Contents>();
    // Insert and Seek use the key number as a subscript here, so the sets must exist before the
    // first record does.
    empty->indexes.resize(spec.keys.size());
    latest = std::move(empty);
  }
  const FileSpec spec;
  std::mutex mu;
  std::condition_variable writer_gone;
  std::shared_ptr<const Contents> latest;  // guarded by mu
  bool writing = false;                    // guarded by mu
};

namespace {

using Kept = MemoryBackend::Kept;
using Contents = MemoryBackend::Contents;

// Holds the writer's place from Begin until End. With one writer at a time, base_ cannot fall
// behind the latest contents while the transaction is open.
class MemoryTransaction : public Transaction {
 public:
  MemoryTransaction(MemoryBackend& backend, std::shared_ptr<Kept> kept,
                    std::shared_ptr<const Contents> base)
      : backend_(backend), kept_(std::move(kept)), base_(std::move(base)) {}
  ~MemoryTransaction() override {
    // A transaction dropped without Commit or Abort loses its inserts and still lets the next
    // writer in.
    if (open_) End();
  }

  Status Insert(const uint8_t* stored, size_t stored_length, const uint8_t* const* index_keys,
                RecordId* id) override {
    ++backend_.calls().insert;
    if (!open_) return RM_STATUS_IO_ERROR;
    // The whole contents are copied once, at the first insert. A transaction that inserts nothing
    // has no copy, and its commit publishes nothing.
    if (!work_) work_ = std::make_shared<Contents>(*base_);
    const FileSpec& spec = kept_->spec;
    std::vector<Entry> entries;
    // All unique keys are checked before anything is changed, so a duplicate in a later index
    // leaves the records, the other indexes and last_id as they were, and the transaction stays
    // open.
    for (size_t k = 0; k < spec.keys.size(); ++k) {
      std::string key(reinterpret_cast<const char*>(index_keys[k]), spec.keys[k].length);
      if (!spec.keys[k].duplicates) {
        // Id 0 sorts before every real entry with the same key. With ("ab", 3) stored, the search
        // for ("ab", 0) lands on it and the key counts as a duplicate.
        auto at = work_->indexes[k].lower_bound({key, 0});
        if (at != work_->indexes[k].end() && at->first == key) return RM_STATUS_DUPLICATE_KEY;
      }
      // The id is not given out until every key has passed, so 0 holds its place until the loop
      // below.
      entries.emplace_back(std::move(key), 0);
    }
    *id = ++work_->last_id;
    work_->records[*id].assign(stored, stored + stored_length);
    for (size_t k = 0; k < entries.size(); ++k) {
      entries[k].second = *id;
      work_->indexes[k].insert(std::move(entries[k]));
    }
    return RM_STATUS_SUCCESS;
  }

  Status Commit(bool full_sync) override {
    ++backend_.calls().commit;
    if (full_sync) ++backend_.calls().full_sync_commit;
    if (!open_) return RM_STATUS_IO_ERROR;
    // An injected failure still ends the transaction: End drops the copy and the latest contents
    // stay unchanged.
    const Status failure = backend_.TakeCommitFailure();
    if (failure == RM_STATUS_SUCCESS && work_) {
      // The guard must be gone before End is called, because End locks the same mutex and
      // std::mutex cannot be locked twice by one thread.
      std::lock_guard<std::mutex> g(kept_->mu);
      kept_->latest = std::move(work_);
    }
    End();
    return failure;
  }

  void Abort() override {
    ++backend_.calls().abort;
    // Aborting after the end is counted but changes nothing, so it cannot take the place of a
    // later writer.
    if (open_) End();
  }

  // What a read through this transaction sees: its own inserts too.
  std::shared_ptr<const Contents> Hold() const {
    // This is the live copy, not a snapshot: inserts made later show through it. Pointers already
    // given out survive them, since inserting into a map or set does not move its other elements.
    if (work_) return work_;
    return base_;
  }

 private:
  // The caller must not hold the mutex of kept_.
  void End() {
    open_ = false;
    work_.reset();
    std::lock_guard<std::mutex> g(kept_->mu);
    kept_->writing = false;
    kept_->writer_gone.notify_all();
  }

  MemoryBackend& backend_;
  const std::shared_ptr<Kept> kept_;
  const std::shared_ptr<const Contents> base_;
  std::shared_ptr<Contents> work_;  // the copy the inserts go to
  bool open_ = true;
};

// Keeps no position of its own. Each call searches afresh from the key and id it is given, and
// held_ only keeps the result's memory alive.
class MemoryCursor : public Cursor {
 public:
  MemoryCursor(MemoryBackend& backend, std::shared_ptr<Kept> kept)
      : backend_(backend), kept_(std::move(kept)) {}

  Status Seek(Transaction* txn, unsigned index, recmgr::Seek how, const uint8_t* key, RecordId id,
              Found* out) override {
    ++backend_.calls().seek;
    Take(txn);
    if (index >= held_->indexes.size()) return RM_STATUS_INVALID_KEY_NUMBER;
    const std::set<Entry>& entries = held_->indexes[index];
    const std::string k(reinterpret_cast<const char*>(key), kept_->spec.keys[index].length);
    // Only kAfter uses the id. With (k, 1) and (k, 2) stored, going on after (k, 1) gives (k, 2);
    // the other modes start at the first entry with k or, if there is none, at the next larger
    // key.
    auto at = how == Seek::kAfter ? entries.upper_bound({k, id}) : entries.lower_bound({k, 0});
    if (how == Seek::kEqual && (at == entries.end() || at->first != k))
      return RM_STATUS_KEY_NOT_FOUND;
    if (at == entries.end()) return RM_STATUS_END_OF_FILE;
    return Fill(at->second, reinterpret_cast<const uint8_t*>(at->first.data()), out);
  }

  Status SeekRecord(Transaction* txn, RecordId from, Found* out) override {
    ++backend_.calls().seek;
    Take(txn);
    // The start is inclusive and may name a gap: with records 1, 2 and 5, starting from 3 gives 5.
    auto at = held_->records.lower_bound(from);
    if (at == held_->records.end()) return RM_STATUS_END_OF_FILE;
    return Fill(at->first, nullptr, out);
  }

  void Release() override {
    ++backend_.calls().release;
    held_.reset();
  }

 private:
  void Take(Transaction* txn) {
    if (txn != nullptr) {
      // The cast is unchecked, so the transaction must be one that this backend began.
      held_ = static_cast<MemoryTransaction*>(txn)->Hold();
      return;
    }
    // The mutex covers only the copying of the pointer. Published contents are no longer changed,
    // so reading them needs no lock.
    std::lock_guard<std::mutex> g(kept_->mu);
    held_ = kept_->latest;
  }

  Status Fill(RecordId id, const uint8_t* key, Found* out) {
    auto record = held_->records.find(id);
    // An index entry whose record is absent counts as damaged storage, not as a key that was not
    // found.
    if (record == held_->records.end()) return RM_STATUS_IO_ERROR;
    out->id = id;
    out->key = key;
    // The pointer leads into held_ and is good until this cursor's next read, its Release or its
    // destruction.
    out->record = record->second.data();
    out->record_length = record->second.size();
    return RM_STATUS_SUCCESS;
  }

  MemoryBackend& backend_;
  const std::shared_ptr<Kept> kept_;
  std::shared_ptr<const Contents> held_;  // what the last read's pointers point into
};

class MemoryFile : public StorageFile {
 public:
  MemoryFile(MemoryBackend& backend, std::shared_ptr<Kept> kept)
      : backend_(backend), kept_(std::move(kept)) {}

  const FileSpec& spec() const override { return kept_->spec; }
  bool writable() const override { return true; }

  // One writer at a time, as on every backend; a wait past the bound
  // gives 85.
  Status Begin(std::unique_ptr<Transaction>* out) override {
    ++backend_.calls().begin;
    std::unique_lock<std::mutex> g(kept_->mu);
    // The wait gives back the predicate's last value, so false means that another writer was still
    // there when the time ran out.
    if (!kept_->writer_gone.wait_for(g, recmgr::LockWait(), [&] { return !kept_->writing; }))
      return RM_STATUS_FILE_IN_USE;
    kept_->writing = true;
    // The snapshot is taken under the same lock that claimed the writer's place, so no commit can
    // come in between.
    out->reset(new MemoryTransaction(backend_, kept_, kept_->latest));
    return RM_STATUS_SUCCESS;
  }

  Status NewCursor(std::unique_ptr<Cursor>* out) override {
    out->reset(new MemoryCursor(backend_, kept_));
    return RM_STATUS_SUCCESS;
  }

  Status Stat(FileStats* out) override {
    std::lock_guard<std::mutex> g(kept_->mu);
    out->records = kept_->latest->records.size();
    out->free_pages = 0;
    return RM_STATUS_SUCCESS;
  }

  Status Figures(StorageFigures* out) override {
    std::lock_guard<std::mutex> g(kept_->mu);
    *out = StorageFigures{};
    // Only record bytes are counted, not index keys. With a unit of one byte, records of 3 and 5
    // bytes give 8 stored bytes and 8 used units.
    for (const auto& r : kept_->latest->records) out->stored_bytes += r.second.size();
    out->unit_bytes = 1;
    out->used_units = out->stored_bytes;
    out->records = kept_->latest->records.size();
    return RM_STATUS_SUCCESS;
  }

 private:
  MemoryBackend& backend_;
  const std::shared_ptr<Kept> kept_;
};

}  // namespace

Status MemoryBackend::Open(const char* name, const recmgr::OpenOptions& /*options*/,
                           std::shared_ptr<StorageFile>* out) {
  ++calls_.open;
  std::lock_guard<std::mutex> g(mu_);
  auto kept = files_.find(name);
  if (kept == files_.end()) return RM_STATUS_FILE_NOT_FOUND;
  // Opens of one name share a MemoryFile while somebody still holds it. The weak pointer does not
  // keep it alive, which is what lets Create see whether the file is in use.
  std::weak_ptr<StorageFile>& opened = opened_[name];
  *out = opened.lock();
  if (!*out) {
    *out = std::make_shared<MemoryFile>(*this, kept->second);
    opened = *out;
  }
  return RM_STATUS_SUCCESS;
}

Status MemoryBackend::Create(const char* name, const FileSpec& spec, bool replace) {
  ++calls_.create;
  std::lock_guard<std::mutex> g(mu_);
  if (!replace && files_.count(name)) return RM_STATUS_FILE_EXISTS;
  auto opened = opened_.find(name);
  if (opened != opened_.end() && !opened->second.expired()) return RM_STATUS_FILE_IN_USE;
  // A new Kept takes the name instead of the old one being emptied, so a cursor that outlived its
  // file still reads the old contents.
  files_[name] = std::make_shared<Kept>(spec);
  return RM_STATUS_SUCCESS;
}

void MemoryBackend::ResetCalls() {
  // The counters are cleared one by one, so a call running meanwhile can leave them out of step.
  for (std::atomic<int>* c : {&calls_.open, &calls_.create, &calls_.begin, &calls_.insert,
                              &calls_.commit, &calls_.full_sync_commit, &calls_.abort,
                              &calls_.seek, &calls_.release})
    c->store(0);
}

MemoryBackend& Memory() {
  static MemoryBackend* const backend = [] {
    auto* b = new MemoryBackend;  // lives as long as the process: no order of destruction
    // Registration is part of the static's initializer, so it happens once, together with the
    // creation of the only instance.
    recmgr::UseTestBackend(MemoryBackend::kPrefix, b);
    return b;
  }();
  return *backend;
}

namespace {
// Behind the seam before the first test runs.
const bool kInstalled = (Memory(), true);
}  // namespace

}  // namespace recmgr_test
