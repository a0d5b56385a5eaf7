// blocks.cc - the handle slots behind position blocks, and the clients.
#include "blocks.h"

#include <cstring>

#include "platform/process.h"

namespace recmgr {
namespace {

constexpr uint8_t kMagic[8] = {'r', 'e', 'c', 'm', 'g', 'r', 'P', 'B'};

struct BlockImage {
  uint8_t magic[8];
  uint32_t slot;
  uint32_t generation;
};

}  // namespace

bool ClientKey::operator<(const ClientKey& o) const {
  if (process != o.process) return process;
  return std::memcmp(id, o.id, sizeof id) < 0;
}

Client::Part* Client::PartFor(const StorageFile* file) {
  for (Part& p : parts)
    if (p.file.get() == file) return &p;
  return nullptr;
}

BlockTable& BlockTable::Get() {
  // Never destroyed: calls may come from threads still running at exit.
  static BlockTable* table = new BlockTable;
  return *table;
}

BlockTable::BlockTable() { platform::AtFork(Prepare, Parent, Child); }

void BlockTable::Prepare() { Get().mu_.Lock(); }
void BlockTable::Parent() { Get().mu_.Unlock(); }

// The child keeps its parent's handles but cannot use them: the storage
// below them belongs to the parent.  Their blocks give 3 from now on, and
// the clients (with any transaction of the parent's) are left untouched,
// never destroyed.
namespace {
// A child's copy of its parent's clients: never destroyed, and kept where
// a leak checker can still reach it.
std::map<ClientKey, std::shared_ptr<Client>>* parents_clients = nullptr;
}  // namespace

void BlockTable::Child() {
  BlockTable& t = Get();
  t.fork_epoch_.fetch_add(1);
  parents_clients = new std::map<ClientKey, std::shared_ptr<Client>>(std::move(t.clients_));
  t.clients_.clear();
  t.free_.clear();
  t.mu_.Unlock();
}

std::shared_ptr<Client> BlockTable::ClientFor(const ClientKey& key) {
  MutexLock g(mu_);
  std::shared_ptr<Client>& c = clients_[key];
  if (!c) c = std::make_shared<Client>(key);
  return c;
}

void BlockTable::Forget(const ClientKey& key) {
  MutexLock g(mu_);
  auto it = clients_.find(key);
  if (it != clients_.end() && it->second->slots.empty() && !it->second->in_transaction.load())
    clients_.erase(it);
}

Handle* BlockTable::SlotAt(uint32_t slot) {
  if (slot >= kChunkSize * kChunks) return nullptr;
  Chunk* c = chunks_[slot / kChunkSize].load(std::memory_order_acquire);
  return c ? &c->handles[slot % kChunkSize] : nullptr;
}

Status BlockTable::Open(void* block, const std::shared_ptr<Client>& client,
                        std::shared_ptr<StorageFile> file, std::unique_ptr<Cursor> cursor,
                        bool read_only, bool full_sync) {
  uint32_t slot;
  Handle* h;
  {
    MutexLock g(mu_);
    if (!free_.empty()) {
      slot = free_.back();
      free_.pop_back();
    } else {
      if (next_unused_ == kChunkSize * kChunks) return RM_STATUS_FILE_IN_USE;
      slot = next_unused_++;
      std::atomic<Chunk*>& c = chunks_[slot / kChunkSize];
      if (!c.load(std::memory_order_relaxed)) {
        Chunk* fresh = new Chunk;
        for (uint32_t i = 0; i < kChunkSize; ++i) fresh->handles[i].slot = slot + i;
        c.store(fresh, std::memory_order_release);
      }
    }
    // A stop on another thread may have just forgotten the client.
    std::shared_ptr<Client>& known = clients_[client->key];
    if (!known) known = client;
    client->slots.push_back(slot);
    h = SlotAt(slot);
  }
  std::lock_guard<std::mutex> g(h->mu);
  h->open = true;
  h->fork_epoch.store(fork_epoch_.load());
  h->client = client;
  h->file = std::move(file);
  h->cursor = std::move(cursor);
  h->read_only = read_only;
  h->full_sync = full_sync;
  h->current_key = -1;
  h->current_id = 0;
  BlockImage image;
  std::memcpy(image.magic, kMagic, sizeof kMagic);
  image.slot = slot;
  image.generation = h->generation;
  std::memset(block, 0, RM_POSITION_BLOCK_SIZE);
  std::memcpy(block, &image, sizeof image);
  return RM_STATUS_SUCCESS;
}

LockedHandle BlockTable::Find(const void* block) {
  if (block == nullptr) return LockedHandle();
  BlockImage image;
  std::memcpy(&image, block, sizeof image);
  if (std::memcmp(image.magic, kMagic, sizeof kMagic) != 0) return LockedHandle();
  Handle* h = SlotAt(image.slot);
  if (h == nullptr || h->fork_epoch.load() != fork_epoch_.load()) return LockedHandle();
  LockedHandle locked(h);
  if (!h->open || h->generation != image.generation || h->fork_epoch.load() != fork_epoch_.load())
    return LockedHandle();
  return locked;
}

void BlockTable::Close(Handle& h) {
  h.cursor.reset();  // before the file it reads
  h.file.reset();
  std::shared_ptr<Client> client = std::move(h.client);
  h.open = false;
  h.current_key = -1;
  if (++h.generation == 0) h.generation = 1;
  MutexLock g(mu_);
  std::vector<uint32_t>& slots = client->slots;
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i] == h.slot) {
      slots[i] = slots.back();
      slots.pop_back();
      break;
    }
  free_.push_back(h.slot);
}

void BlockTable::CloseAll(const std::shared_ptr<Client>& client) {
  std::vector<uint32_t> slots;
  {
    MutexLock g(mu_);
    slots = client->slots;
  }
  for (uint32_t slot : slots) {
    Handle* h = SlotAt(slot);
    if (h == nullptr) continue;
    std::lock_guard<std::mutex> g(h->mu);
    if (h->open && h->client == client) Close(*h);
  }
}

}  // namespace recmgr
