// blocks.h - position blocks and clients.
//
// A position block is the caller's 128 bytes.  recmgr writes into it, on
// open, a magic value, the index of a handle slot in this process and the
// slot's generation; every later call checks all three, so a block that
// was never opened, is closed, is stale after stop, comes from a parent
// process before fork, or holds garbage gives status 3.  Slots are never
// freed, only reused under a new generation, so checking a stale block
// never touches freed memory.
#ifndef RECMGR_BLOCKS_H
#define RECMGR_BLOCKS_H

#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mutex.h"
#include "storage.h"
#include "thread_identity.h"

namespace recmgr {

// Who a call is made for: the calling process (BTRCALL) or a 16-byte
// client identifier (BTRCALLID).
struct ClientKey {
  bool process = true;
  uint8_t id[RM_CLIENT_ID_SIZE] = {};
  bool operator<(const ClientKey& o) const;
};

// A client's transaction: one storage transaction per file it wrote to,
// begun at the first insert into that file, all bound to the thread that
// began the client transaction (the storage's writer locks belong to it).
struct Client {
  struct Part {
    std::shared_ptr<StorageFile> file;
    std::unique_ptr<Transaction> txn;
    bool full_sync = false;
  };
  explicit Client(const ClientKey& k) : key(k) {}
  const ClientKey key;
  Mutex mu;
  std::atomic<bool> in_transaction{false};
  ThreadIdentity thread GUARDED_BY(mu) = 0;  // set while in_transaction
  CondVar ended;                             // notified when in_transaction clears
  std::vector<Part> parts GUARDED_BY(mu);
  std::vector<uint32_t> slots;  // open blocks; guarded by the table's lock

  // The part for file, or null.
  Part* PartFor(const StorageFile* file) REQUIRES(mu);
};

// Each on cache lines of its own: threads working on different blocks then
// never write a line that another's handle shares.
struct alignas(64) Handle {
  std::mutex mu;  // held for the whole of each call on the block
  uint32_t generation = 1;
  bool open = false;
  // Read before the mutex is taken: in a child of fork the mutex may have
  // been copied locked by a thread that does not exist there.
  std::atomic<uint32_t> fork_epoch{0};
  uint32_t slot = 0;
  std::shared_ptr<Client> client;
  std::shared_ptr<StorageFile> file;
  std::unique_ptr<Cursor> cursor;
  bool read_only = false;
  bool full_sync = false;
  int current_key = -1;  // -1: no current record
  RecordId current_id = 0;
  uint8_t current_index_key[kMaxKeyLength];
  std::vector<uint8_t> scratch;  // decoded and encoded records
};

// A handle found from a block, locked for the call.
class LockedHandle {
 public:
  LockedHandle() = default;
  explicit LockedHandle(Handle* h) : h_(h), lock_(h->mu) {}
  Handle* operator->() const { return h_; }
  Handle& operator*() const { return *h_; }
  explicit operator bool() const { return h_ != nullptr; }
  LockedHandle(LockedHandle&&) = default;
  LockedHandle& operator=(LockedHandle&&) = default;

 private:
  Handle* h_ = nullptr;
  std::unique_lock<std::mutex> lock_;
};

// The process's handle slots and clients.
class BlockTable {
 public:
  static BlockTable& Get();

  std::shared_ptr<Client> ClientFor(const ClientKey& key);

  // Binds a new handle for file to block (RM_POSITION_BLOCK_SIZE bytes).
  // Returns 0, or 85 when every slot is in use.
  Status Open(void* block, const std::shared_ptr<Client>& client, std::shared_ptr<StorageFile> file,
              std::unique_ptr<Cursor> cursor, bool read_only, bool full_sync);

  // The open handle that block names, locked; empty when the block is not
  // an open block of this process.
  LockedHandle Find(const void* block);

  // Closes a locked open handle; its blocks then give 3.
  void Close(Handle& h);

  // Closes every handle of client.
  void CloseAll(const std::shared_ptr<Client>& client);

  // Forgets client if it holds no block and no transaction.
  void Forget(const ClientKey& key);

 private:
  BlockTable();
  Handle* SlotAt(uint32_t slot);
  // Fork handlers: the lock is held from Prepare to Parent or Child.
  static void Prepare() NO_THREAD_SAFETY_ANALYSIS;
  static void Parent() NO_THREAD_SAFETY_ANALYSIS;
  static void Child() NO_THREAD_SAFETY_ANALYSIS;

  // Small chunks: a process that opens one block initialises 32 handles
  // (three pages), not hundreds.
  static constexpr uint32_t kChunkSize = 32;
  static constexpr uint32_t kChunks = 2048;  // 65,536 blocks open at once
  struct Chunk {
    Handle handles[kChunkSize];
  };
  Mutex mu_;
  std::atomic<Chunk*> chunks_[kChunks] = {};
  uint32_t next_unused_ GUARDED_BY(mu_) = 0;
  std::vector<uint32_t> free_ GUARDED_BY(mu_);
  std::map<ClientKey, std::shared_ptr<Client>> clients_ GUARDED_BY(mu_);
  std::atomic<uint32_t> fork_epoch_{0};
};

}  // namespace recmgr

#endif  // RECMGR_BLOCKS_H
