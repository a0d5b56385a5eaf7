// backend.cc - opening and creating files: the registry of files, made
// on first use, and each creation in one server transaction.
#include "pg/backend.h"

#include <map>
#include <mutex>

#include "pg/file.h"
#include "platform/process.h"
#include "pg/name.h"
#include "pg/pool.h"
#include "pg/sql.h"
#include "record_walk.h"

namespace recmgr::pg {

namespace {

// Creations of one name wait for each other (a lock per name, so that a
// creation held up by a busy file delays no other); the first creation in
// a database makes the registry under a lock of its own.  The numbers are
// any of our own.
// COPY data is handed to libpq in chunks of this many bytes.
constexpr size_t kCopyChunk = 64 * 1024;

constexpr const char* kNameLock =
    "SELECT pg_catalog.pg_advisory_xact_lock(7310111, pg_catalog.hashtext($1))";
constexpr const char* kRegistryLock = "SELECT pg_catalog.pg_advisory_xact_lock(7310111, 0)";

// Each step is checked before it is needed: CREATE ... IF NOT EXISTS asks
// for the privilege to create even when the object exists.
constexpr const char* kHasSchema =
    "SELECT pg_catalog.to_regnamespace('\"recmgr\"') IS NOT NULL, "
    "pg_catalog.to_regclass('\"recmgr\".\"files\"') IS NOT NULL";
constexpr const char* kMakeSchema = "CREATE SCHEMA IF NOT EXISTS \"recmgr\"";
constexpr const char* kMakeRegistry =
    "CREATE TABLE IF NOT EXISTS \"recmgr\".\"files\" ("
    "\"name\" text COLLATE \"C\" PRIMARY KEY, "
    "\"id\" int8 NOT NULL UNIQUE, "
    "\"creation_block\" bytea NOT NULL, "
    "\"created\" timestamptz NOT NULL DEFAULT pg_catalog.now())";
constexpr const char* kMakeSequence = "CREATE SEQUENCE IF NOT EXISTS \"recmgr\".\"file_ids\"";
constexpr const char* kNextId = "SELECT pg_catalog.nextval('\"recmgr\".\"file_ids\"')";
constexpr const char* kFindForUpdate =
    "SELECT \"id\" FROM \"recmgr\".\"files\" WHERE \"name\" = $1 FOR UPDATE";
constexpr const char* kForget = "DELETE FROM \"recmgr\".\"files\" WHERE \"name\" = $1";
constexpr const char* kRegister =
    "INSERT INTO \"recmgr\".\"files\" (\"name\", \"id\", \"creation_block\") "
    "VALUES ($1, $2, $3)";
// A file's number and creation block, and what we may do with its table
// (null when the table is missing: not a file of ours).
constexpr const char* kFind =
    "SELECT f.\"id\", f.\"creation_block\", "
    "pg_catalog.has_table_privilege(t.t, 'SELECT'), "
    "pg_catalog.has_table_privilege(t.t, 'INSERT') "
    "FROM \"recmgr\".\"files\" f, LATERAL (SELECT pg_catalog.to_regclass("
    "'\"recmgr\".\"f' || f.\"id\" || '\"') AS t) t "
    "WHERE f.\"name\" = $1";

bool Bool(const Result& r, int row, int col) {
  return !r.null(row, col) && r.length(row, col) == 1 && r.bytes(row, col)[0];
}

class PgBackendImpl : public Backend {
 public:
  PgBackendImpl() {
    static PgBackendImpl* self = this;
    // A fork while another thread opens a file must not leave the child's
    // lock held; the child's table still names the parent's files, which
    // hold no connection of their own.
    platform::AtFork([] { self->mu_.lock(); }, [] { self->mu_.unlock(); },
                     [] { self->mu_.unlock(); });
  }
  Status Open(const char* name, const OpenOptions& options,
              std::shared_ptr<StorageFile>* out) override;
  Status Create(const char* name, const FileSpec& spec, bool replace) override;
  Status CreateCopy(const char* name, StorageFile& source) override;

 private:
  Status CreateIn(Conn* conn, const std::string& name, const FileSpec& spec, bool replace,
                  int64_t* id_out = nullptr);
  bool OpenHere(const std::string& name);

  Pool pool_;
  std::mutex mu_;
  // The process's open files by number: one PgFile per file, as long as
  // any position block holds it.
  std::map<int64_t, std::weak_ptr<PgFile>> open_;
};

Status PgBackendImpl::Open(const char* full_name, const OpenOptions&,
                           std::shared_ptr<StorageFile>* out) {
  std::string name;
  Status st = ParsePgFileName(full_name ? full_name : "", &name);
  if (st != RM_STATUS_SUCCESS) return st;
  Lease conn;
  st = pool_.Borrow(&conn);
  if (st != RM_STATUS_SUCCESS) return st;
  Params params;
  params.AddText(name);
  Result r;
  st = conn->Retried([&] { return conn->Exec(kFind, params, Context::kOpen, &r); });
  if (st != RM_STATUS_SUCCESS) return st;
  if (r.rows() != 1) return RM_STATUS_FILE_NOT_FOUND;
  int64_t id = r.int64(0, 0);
  FileSpec spec;
  if (r.null(0, 2) ||
      FileSpec::Parse(r.bytes(0, 1), static_cast<size_t>(r.length(0, 1)), &spec) != 0) {
    return RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
  }
  if (!Bool(r, 0, 2)) return RM_STATUS_ACCESS_DENIED;
  bool writable = Bool(r, 0, 3);
  conn.Return();

  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<PgFile> file = open_[id].lock();
  if (!file) {
    file = std::make_shared<PgFile>(&pool_, name, id, std::move(spec), writable);
    open_[id] = file;
  }
  *out = file;
  return RM_STATUS_SUCCESS;
}

bool PgBackendImpl::OpenHere(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = open_.begin(); it != open_.end();) {
    std::shared_ptr<PgFile> f = it->second.lock();
    if (!f) {
      it = open_.erase(it);
      continue;
    }
    if (f->name() == name) return true;
    ++it;
  }
  return false;
}

Status PgBackendImpl::Create(const char* full_name, const FileSpec& spec, bool replace) {
  std::string name;
  Status st = ParsePgFileName(full_name ? full_name : "", &name);
  if (st != RM_STATUS_SUCCESS) return st;
  // A file this process has open cannot be replaced; one that is not to be
  // replaced is refused as existing, open or not, as on LMDB.
  if (replace && OpenHere(name)) return RM_STATUS_FILE_IN_USE;
  Lease conn;
  st = pool_.Borrow(&conn);
  if (st != RM_STATUS_SUCCESS) return st;
  st = conn->Retried([&] { return conn->Command("BEGIN", Context::kCreate); });
  if (st != RM_STATUS_SUCCESS) return st;
  st = CreateIn(conn.get(), name, spec, replace);
  if (st == RM_STATUS_SUCCESS) {
    st = conn->Commit();
  } else {
    conn->Command("ROLLBACK", Context::kCreate);
  }
  // Whatever kept the server from making the file is a creation error.
  return st == RM_STATUS_IO_ERROR ? Status{RM_STATUS_CREATE_IO_ERROR} : st;
}

// The steps of a creation, inside the caller's transaction: the new file
// is seen by others, and the old one dropped, only when it commits.
Status PgBackendImpl::CreateIn(Conn* conn, const std::string& name, const FileSpec& spec,
                               bool replace, int64_t* id_out) {
  const Context c = Context::kCreate;
  Result r;
  Status st = conn->Exec(kHasSchema, Params(), c, &r);
  if (st != RM_STATUS_SUCCESS) return st;
  if (r.rows() != 1) return RM_STATUS_CREATE_IO_ERROR;
  if (!Bool(r, 0, 0) || !Bool(r, 0, 1)) {
    if ((st = conn->Command(kRegistryLock, c)) != RM_STATUS_SUCCESS) return st;
    // Another creator may have made it while we waited.
    if ((st = conn->Exec(kHasSchema, Params(), c, &r)) != RM_STATUS_SUCCESS) return st;
    if (r.rows() != 1) return RM_STATUS_CREATE_IO_ERROR;
    if (!Bool(r, 0, 0) && (st = conn->Command(kMakeSchema, c))) return st;
    if (!Bool(r, 0, 1)) {
      if ((st = conn->Command(kMakeRegistry, c)) != RM_STATUS_SUCCESS) return st;
      if ((st = conn->Command(kMakeSequence, c)) != RM_STATUS_SUCCESS) return st;
    }
  }

  Params by_name;
  by_name.AddText(name);
  if ((st = conn->Exec(kNameLock, by_name, c, nullptr)) != RM_STATUS_SUCCESS) return st;
  st = conn->Exec(kFindForUpdate, by_name, c, &r);
  if (st != RM_STATUS_SUCCESS) return st;
  if (r.rows() == 1) {
    if (!replace) return RM_STATUS_FILE_EXISTS;
    std::string drop = "DROP TABLE IF EXISTS " + TableName(r.int64(0, 0));
    if ((st = conn->Command(drop.c_str(), c)) != RM_STATUS_SUCCESS) return st;
    if ((st = conn->Exec(kForget, by_name, c, nullptr)) != RM_STATUS_SUCCESS) return st;
  }

  st = conn->Exec(kNextId, Params(), c, &r);
  if (st != RM_STATUS_SUCCESS) return st;
  if (r.rows() != 1) return RM_STATUS_CREATE_IO_ERROR;
  int64_t id = r.int64(0, 0);
  for (const std::string& sql : CreateFileSql(id, spec)) {
    if ((st = conn->Command(sql.c_str(), c)) != RM_STATUS_SUCCESS) return st;
  }
  Params row;
  row.AddText(name);
  row.AddInt64(id);
  row.AddBytes(spec.image.data(), spec.image.size());
  if (id_out != nullptr) *id_out = id;
  return conn->Exec(kRegister, row, c, nullptr);
}

// The rows of source (a file of another store) into the new file's table
// file_id by one binary COPY, in id order from one snapshot, ids kept.
Status CopyRowsFrom(Conn* conn, int64_t file_id, StorageFile& source) {
  const FileSpec& spec = source.spec();
  Status st = conn->CopyBegin(CopySql(file_id, spec.keys.size()));
  if (st != RM_STATUS_SUCCESS) return st;
  // The binary COPY's signature, flags and header extension length.
  static const char kHeader[19] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\xff', '\r', '\n', 0};
  std::string data(kHeader, sizeof kHeader);
  auto put_u16 = [&](uint16_t v) {
    data.push_back(static_cast<char>(v >> 8));
    data.push_back(static_cast<char>(v));
  };
  auto put_field = [&](const uint8_t* p, size_t n) {
    for (int shift = 24; shift >= 0; shift -= 8)
      data.push_back(static_cast<char>(uint32_t(n) >> shift));
    data.append(reinterpret_cast<const char*>(p), n);
  };
  st = ForEachRecordWithKeys(source, [&](RecordId id, const uint8_t* stored, size_t length,
                                         const uint8_t* const* keys) {
    if (id > static_cast<RecordId>(INT64_MAX)) return Status(RM_STATUS_IO_ERROR);
    put_u16(static_cast<uint16_t>(2 + spec.keys.size()));
    uint8_t id_bytes[8];
    for (int i = 0; i < 8; ++i) id_bytes[i] = uint8_t(id >> (56 - 8 * i));
    put_field(id_bytes, 8);
    put_field(stored, length);
    for (size_t k = 0; k < spec.keys.size(); ++k)
      put_field(keys[k], TrimmedKeyLength(keys[k], spec.keys[k].length));
    if (data.size() < kCopyChunk) return Status(RM_STATUS_SUCCESS);
    Status put = conn->CopyPut(data);
    data.clear();
    return put;
  });
  if (st == RM_STATUS_SUCCESS) {
    data.append("\xff\xff", 2);  // the trailer: a field count of -1
    st = conn->CopyPut(data);
  }
  const Status end =
      conn->CopyEnd(st != RM_STATUS_SUCCESS ? "recmgr: the copy's source failed" : nullptr);
  return st != RM_STATUS_SUCCESS ? st : end;
}

// A copy into a new postgresql: file, seen only whole: the file made and
// filled in one transaction, with its ids set to follow the copied ones.
// From a file of the same database the server copies the rows itself, by
// one statement (so from one snapshot of the source); from a local file
// they come by one COPY, read from one snapshot of it.
Status PgBackendImpl::CreateCopy(const char* full_name, StorageFile& source) {
  auto* from = dynamic_cast<PgFile*>(&source);
  std::string name;
  Status st = ParsePgFileName(full_name ? full_name : "", &name);
  if (st != RM_STATUS_SUCCESS) return st;
  Lease conn;
  st = pool_.Borrow(&conn);
  if (st != RM_STATUS_SUCCESS) return st;
  st = conn->Retried([&] { return conn->Command("BEGIN", Context::kCreate); });
  if (st != RM_STATUS_SUCCESS) return st;
  int64_t id = 0;
  st = CreateIn(conn.get(), name, source.spec(), false, &id);
  if (st == RM_STATUS_SUCCESS && from != nullptr) {
    st = conn->Command(CopyRowsSql(from->file_id(), id, from->spec().keys.size()).c_str(),
                       Context::kOther);
  } else if (st == RM_STATUS_SUCCESS) {
    st = CopyRowsFrom(conn.get(), id, source);
  }
  if (st == RM_STATUS_SUCCESS) st = conn->Command(FollowIdsSql(id).c_str(), Context::kOther);
  if (st == RM_STATUS_SUCCESS) {
    st = conn->Commit();
  } else {
    conn->Command("ROLLBACK", Context::kCreate);
  }
  return st == RM_STATUS_IO_ERROR ? Status{RM_STATUS_CREATE_IO_ERROR} : st;
}

}  // namespace

Backend& PgBackend() {
  // Never destroyed: position blocks may outlive static destructors; the
  // pool ends its sessions at exit by a handler of its own (pool.h).
  static Backend* backend = new PgBackendImpl;
  return *backend;
}

}  // namespace recmgr::pg
