// operations.cc - open, close, insert, the three reads, create, stat,
// transactions and stop, over the storage seam.
//
// Position along a key after each call:
//   open, create                no current record
//   insert 0                    the new record, along the key number given
//   read (5, 6, 9) 0            the record reached, along the key read
//   any failure                 unchanged
#include "operations.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "failure.h"
#include "platform/process.h"
#include "record_codec.h"

namespace recmgr {
namespace {

// The file name in a key buffer: up to its first NUL, never past length.
Status FileName(const Call& c, std::string* name) {
  if (c.key == nullptr) return RM_STATUS_INVALID_FILE_NAME;
  const char* k = static_cast<const char*>(c.key);
  const void* nul = std::memchr(k, 0, c.key_length);
  if (nul == nullptr && c.key_length > 0) {
    NoteFailure(("a file name holds at most " + std::to_string(c.key_length - 1) +
                 " bytes here, the key buffer's length less its NUL")
                    .c_str());
    return RM_STATUS_INVALID_FILE_NAME;
  }
  if (nul == nullptr || nul == k) return RM_STATUS_INVALID_FILE_NAME;
  name->assign(k, static_cast<const char*>(nul));
  return RM_STATUS_SUCCESS;
}

Status Open(const Call& c) {
  if (c.key_number != RM_OPEN_NORMAL && c.key_number != RM_OPEN_READ_ONLY &&
      c.key_number != RM_OPEN_VERIFY)
    return RM_STATUS_INVALID_OPERATION;
  std::string name;
  Status s = FileName(c, &name);
  if (s != RM_STATUS_SUCCESS) return s;
  if (c.block == nullptr) return RM_STATUS_FILE_NOT_OPEN;
  OpenOptions options;
  options.read_only = c.key_number == RM_OPEN_READ_ONLY;
  std::shared_ptr<StorageFile> file;
  s = BackendFor(name.c_str()).Open(name.c_str(), options, &file);
  if (s != RM_STATUS_SUCCESS) return s;
  std::unique_ptr<Cursor> cursor;
  s = file->NewCursor(&cursor);
  if (s != RM_STATUS_SUCCESS) return s;
  BlockTable& table = BlockTable::Get();
  return table.Open(c.block, table.ClientFor(c.client), std::move(file), std::move(cursor),
                    options.read_only, c.key_number == RM_OPEN_VERIFY);
}

Status Close(const Call& c) {
  LockedHandle h = BlockTable::Get().Find(c.block);
  if (!h) return RM_STATUS_FILE_NOT_OPEN;
  BlockTable::Get().Close(*h);
  return RM_STATUS_SUCCESS;
}

// The transaction an insert or a read of h goes through when its client
// has one open on this thread: begun at the first insert into the file.
// *txn stays null when the client has no transaction.  An insert while
// another thread of the client has one open gives 85 and sets *other.
Status ClientTransaction(Handle& h, bool for_insert, Transaction** txn, bool* other = nullptr) {
  *txn = nullptr;
  Client& client = *h.client;
  if (!client.in_transaction.load()) return RM_STATUS_SUCCESS;
  {
    MutexLock g(client.mu);
    if (!client.in_transaction.load()) return RM_STATUS_SUCCESS;
    if (client.thread != ThisThread()) {
      if (!for_insert) return RM_STATUS_SUCCESS;
      *other = true;
      return RM_STATUS_FILE_IN_USE;
    }
    if (Client::Part* part = client.PartFor(h.file.get())) {
      if (for_insert && h.full_sync) part->full_sync = true;
      *txn = part->txn.get();
      return RM_STATUS_SUCCESS;
    }
    if (!for_insert) return RM_STATUS_SUCCESS;
  }
  // Only this thread adds parts to its transaction, so the file's writer
  // lock can be waited for without holding the client's lock.
  Client::Part fresh;
  Status s = h.file->Begin(&fresh.txn);
  if (s != RM_STATUS_SUCCESS) return s;
  fresh.file = h.file;
  fresh.full_sync = h.full_sync;
  *txn = fresh.txn.get();
  MutexLock g(client.mu);
  client.parts.push_back(std::move(fresh));
  return RM_STATUS_SUCCESS;
}

void SetPosition(Handle& h, unsigned key, RecordId id, const uint8_t* index_key) {
  h.current_key = int(key);
  h.current_id = id;
  std::memcpy(h.current_index_key, index_key, h.file->spec().keys[key].length);
}

// One attempt at an insert.  When another thread of the client has a
// transaction open, gives 85 and sets *busy to the client.
Status InsertOnce(const Call& c, std::shared_ptr<Client>* busy) {
  LockedHandle h = BlockTable::Get().Find(c.block);
  if (!h) return RM_STATUS_FILE_NOT_OPEN;
  if (h->read_only || !h->file->writable()) return RM_STATUS_ACCESS_DENIED;
  const FileSpec& spec = h->file->spec();
  if (c.data == nullptr || c.data_length == nullptr) return RM_STATUS_DATA_BUFFER_LENGTH;
  const size_t length = *c.data_length;
  if (length < spec.record_length || (!spec.variable_length() && length > spec.record_length) ||
      length > kMaxVariableRecordLength)
    return RM_STATUS_DATA_BUFFER_LENGTH;
  if (c.key_number < 0 || size_t(c.key_number) >= spec.keys.size())
    return RM_STATUS_INVALID_KEY_NUMBER;
  const unsigned out_key = unsigned(c.key_number);
  if (c.key == nullptr || c.key_length < spec.keys[out_key].length)
    return RM_STATUS_KEY_BUFFER_TOO_SHORT;

  const uint8_t* record = static_cast<const uint8_t*>(c.data);
  uint8_t index_keys[kMaxKeys][kMaxKeyLength];
  const uint8_t* key_ptrs[kMaxKeys];
  for (size_t k = 0; k < spec.keys.size(); ++k) {
    BuildIndexKey(spec, unsigned(k), record, index_keys[k]);
    key_ptrs[k] = index_keys[k];
  }
  const uint8_t* stored = record;
  size_t stored_length = length;
  if (spec.compressed()) {
    if (h->scratch.size() < MaxEncodedLength(length)) h->scratch.resize(MaxEncodedLength(length));
    stored_length = EncodeRecord(record, length, h->scratch.data());
    stored = h->scratch.data();
  }

  Transaction* txn;
  bool other = false;
  Status s = ClientTransaction(*h, true, &txn, &other);
  if (other) *busy = h->client;
  if (s != RM_STATUS_SUCCESS) return s;
  RecordId id;
  if (txn != nullptr) {
    s = txn->Insert(stored, stored_length, key_ptrs, &id);
  } else {
    std::unique_ptr<Transaction> own;
    s = h->file->Begin(&own);
    if (s == RM_STATUS_SUCCESS) s = own->Insert(stored, stored_length, key_ptrs, &id);
    if (s == RM_STATUS_SUCCESS)
      s = own->Commit(h->full_sync);
    else if (own)
      own->Abort();
  }
  if (s != RM_STATUS_SUCCESS) return s;
  CopyRecordKey(spec, out_key, record, static_cast<uint8_t*>(c.key));
  SetPosition(*h, out_key, id, index_keys[out_key]);
  return RM_STATUS_SUCCESS;
}

// An insert while another thread of the client has a transaction open
// waits for that transaction to end, and is then an insert of its own.
// The wait is on the client, not on the file's writer lock: that thread's
// transaction may hold this very file's, and waits with the block
// unlocked, so that the thread may use this block meanwhile.
Status Insert(const Call& c) {
  const auto deadline = std::chrono::steady_clock::now() + LockWait();
  for (;;) {
    std::shared_ptr<Client> busy;
    Status s = InsertOnce(c, &busy);
    if (!busy) return s;
    MutexLock g(busy->mu);
    if (!busy->ended.WaitUntil(busy->mu, deadline, [&]() REQUIRES(busy->mu) {
          return !busy->in_transaction.load() || busy->thread == ThisThread();
        }))
      return RM_STATUS_FILE_IN_USE;
  }
}

// Copies what a read reached into the caller's buffers.  The record's own
// bytes go to the key buffer, not the folded index key.
Status Deliver(const Call& c, Handle& h, unsigned key, const Found& f) {
  const FileSpec& spec = h.file->spec();
  const uint8_t* record = f.record;
  size_t length = f.record_length;
  const size_t room = c.data == nullptr ? 0 : *c.data_length;
  bool delivered = false;  // already in the caller's buffer
  if (spec.compressed()) {
    if (!DecodedLength(f.record, f.record_length, &length) || length > kMaxVariableRecordLength)
      return RM_STATUS_IO_ERROR;
    // A record that fits is decoded straight into the caller's buffer;
    // one that does not, into scratch, for the part that fits.
    uint8_t* to = static_cast<uint8_t*>(c.data);
    delivered = length >= spec.record_length && length <= room;
    if (!delivered) {
      if (h.scratch.size() < length) h.scratch.resize(length);
      to = h.scratch.data();
    }
    if (!DecodeRecord(f.record, f.record_length, to, length)) return RM_STATUS_IO_ERROR;
    record = to;
  }
  if (length < spec.record_length) return RM_STATUS_IO_ERROR;
  if (length > room) {
    if (room > 0) std::memcpy(c.data, record, room);
    *c.data_length = uint32_t(room);
    return RM_STATUS_DATA_BUFFER_LENGTH;
  }
  if (!delivered) std::memcpy(c.data, record, length);
  *c.data_length = uint32_t(length);
  CopyRecordKey(spec, key, record, static_cast<uint8_t*>(c.key));
  SetPosition(h, key, f.id, f.key);
  return RM_STATUS_SUCCESS;
}

Status Read(const Call& c) {
  LockedHandle h = BlockTable::Get().Find(c.block);
  if (!h) return RM_STATUS_FILE_NOT_OPEN;
  const FileSpec& spec = h->file->spec();
  if (c.key_number < 0 || size_t(c.key_number) >= spec.keys.size())
    return RM_STATUS_INVALID_KEY_NUMBER;
  const unsigned key = unsigned(c.key_number);
  const KeySpec& ks = spec.keys[key];
  if (c.data_length == nullptr) return RM_STATUS_DATA_BUFFER_LENGTH;
  if (c.key == nullptr || c.key_length < ks.length) return RM_STATUS_KEY_BUFFER_TOO_SHORT;

  uint8_t search[kMaxKeyLength];
  Seek how;
  RecordId after = 0;
  if (c.operation == RM_OP_GET_NEXT) {
    if (h->current_key < 0) return RM_STATUS_INVALID_POSITIONING;
    if (h->current_key != c.key_number) return RM_STATUS_DIFFERENT_KEY_NUMBER;
    std::memcpy(search, h->current_index_key, ks.length);
    after = h->current_id;
    how = Seek::kAfter;
  } else {
    FoldKey(ks, static_cast<const uint8_t*>(c.key), search);
    how = c.operation == RM_OP_GET_EQUAL ? Seek::kEqual : Seek::kGreaterOrEqual;
  }
  Transaction* txn;
  Status s = ClientTransaction(*h, false, &txn);
  if (s != RM_STATUS_SUCCESS) return s;
  Found found;
  s = h->cursor->Seek(txn, key, how, search, after, &found);
  if (s == RM_STATUS_SUCCESS) s = Deliver(c, *h, key, found);
  h->cursor->Release();
  return s;
}

Status Create(const Call& c) {
  if (c.key_number != RM_CREATE_REPLACE && c.key_number != RM_CREATE_NO_REPLACE)
    return RM_STATUS_INVALID_OPERATION;
  std::string name;
  Status s = FileName(c, &name);
  if (s != RM_STATUS_SUCCESS) return s;
  if (c.data == nullptr || c.data_length == nullptr) return RM_STATUS_DATA_BUFFER_LENGTH;
  FileSpec spec;
  s = FileSpec::Parse(static_cast<const uint8_t*>(c.data), *c.data_length, &spec);
  if (s != RM_STATUS_SUCCESS) return s;
  return BackendFor(name.c_str()).Create(name.c_str(), spec, c.key_number == RM_CREATE_REPLACE);
}

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

Status Stat(const Call& c) {
  LockedHandle h = BlockTable::Get().Find(c.block);
  if (!h) return RM_STATUS_FILE_NOT_OPEN;
  const FileSpec& spec = h->file->spec();
  const size_t needed = spec.image.size() + kSegmentSpecSize;
  if (c.data == nullptr || c.data_length == nullptr || *c.data_length < needed)
    return RM_STATUS_DATA_BUFFER_LENGTH;
  FileStats stats;
  Status s = h->file->Stat(&stats);
  if (s != RM_STATUS_SUCCESS) return s;
  uint8_t* out = static_cast<uint8_t*>(c.data);
  std::memcpy(out, spec.image.data(), spec.image.size());
  std::memset(out + spec.image.size(), 0, kSegmentSpecSize);
  PutU32(out + 6, StatRecordCount(stats.records));
  PutU16(out + 14, StatFreePages(stats.free_pages));
  *c.data_length = uint32_t(needed);
  return RM_STATUS_SUCCESS;
}

// Ends the client's transaction, which this thread owns: commits every
// part (giving the first failure) or aborts them, and wakes its waiters.
Status EndOwned(Client& client, bool commit) REQUIRES(client.mu) {
  Status first = RM_STATUS_SUCCESS;
  for (Client::Part& p : client.parts) {
    if (!commit) {
      p.txn->Abort();
      continue;
    }
    const Status s = p.txn->Commit(p.full_sync);
    if (first == RM_STATUS_SUCCESS) first = s;
  }
  client.parts.clear();
  client.in_transaction.store(false);
  client.ended.NotifyAll();
  return first;
}

// The transactions begun on this thread.  A thread that ends with one open
// would keep the file's writer lock, which only it may release, and its
// client busy for good: its end aborts them.
class ThreadTransactions {
 public:
  ~ThreadTransactions() {
    // A child of fork that exits owns none of its parent's transactions.
    if (platform::ProcessId() != pid_) return;
    for (const std::weak_ptr<Client>& w : clients_)
      if (std::shared_ptr<Client> client = w.lock()) {
        MutexLock g(client->mu);
        if (client->in_transaction.load() && client->thread == ThisThread())
          EndOwned(*client, false);
      }
  }
  void Add(const std::shared_ptr<Client>& client) {
    for (std::weak_ptr<Client>& w : clients_)
      if (w.expired() || w.lock() == client) {
        w = client;
        return;
      }
    clients_.push_back(client);
  }

 private:
  const uint64_t pid_ = platform::ProcessId();
  std::vector<std::weak_ptr<Client>> clients_;
};

ThreadTransactions& BegunHere() {
  thread_local ThreadTransactions* mine = nullptr;
  if (mine == nullptr) {
    mine = new ThreadTransactions;
    platform::AtThreadExit([](void* begun) { delete static_cast<ThreadTransactions*>(begun); },
                           mine);
  }
  return *mine;
}

Status BeginTransaction(const Call& c) {
  std::shared_ptr<Client> client = BlockTable::Get().ClientFor(c.client);
  MutexLock g(client->mu);
  if (client->in_transaction.load()) return RM_STATUS_TRANSACTION_ACTIVE;
  client->thread = ThisThread();
  client->in_transaction.store(true);
  BegunHere().Add(client);
  return RM_STATUS_SUCCESS;
}

Status EndTransaction(const Call& c, bool commit) {
  std::shared_ptr<Client> client = BlockTable::Get().ClientFor(c.client);
  MutexLock g(client->mu);
  if (!client->in_transaction.load()) return RM_STATUS_NO_TRANSACTION;
  if (client->thread != ThisThread()) return RM_STATUS_FILE_IN_USE;
  return EndOwned(*client, commit);
}

Status Stop(const Call& c) {
  BlockTable& table = BlockTable::Get();
  std::shared_ptr<Client> client = table.ClientFor(c.client);
  {
    MutexLock g(client->mu);
    if (client->in_transaction.load()) {
      if (client->thread != ThisThread()) return RM_STATUS_FILE_IN_USE;
      EndOwned(*client, false);
    }
  }
  table.CloseAll(client);
  table.Forget(c.client);
  return RM_STATUS_SUCCESS;
}

}  // namespace

// Callers read these fields as signed numbers: past the positive range a
// count would show as negative.
uint32_t StatRecordCount(uint64_t records) {
  return records > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(records);
}

uint16_t StatFreePages(uint64_t pages) { return pages > 0x7FFF ? 0x7FFF : uint16_t(pages); }

Status Perform(const Call& c) {
  switch (c.operation) {
    case RM_OP_OPEN:
      return Open(c);
    case RM_OP_CLOSE:
      return Close(c);
    case RM_OP_INSERT:
      return Insert(c);
    case RM_OP_GET_EQUAL:
    case RM_OP_GET_NEXT:
    case RM_OP_GET_GREATER_OR_EQUAL:
      return Read(c);
    case RM_OP_CREATE:
      return Create(c);
    case RM_OP_STAT:
      return Stat(c);
    case RM_OP_BEGIN_TRANSACTION:
      return BeginTransaction(c);
    case RM_OP_END_TRANSACTION:
      return EndTransaction(c, true);
    case RM_OP_ABORT_TRANSACTION:
      return EndTransaction(c, false);
    case RM_OP_STOP:
      return Stop(c);
    default:
      return RM_STATUS_INVALID_OPERATION;
  }
}

}  // namespace recmgr
