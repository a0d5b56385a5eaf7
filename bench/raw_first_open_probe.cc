// lkup_raw_first_open_probe FILE TEXT CODE: the same one-shot lookup on raw
// LMDB, over the layout of raw_lmdb_store.h: open the environment, one read
// transaction, the first record id of the text's key 0, that record's get
// and decoding into a 3925-byte buffer, then the same filters as Find3.
// Writes "1" when found, as lkup_first_open_probe does.
#include <lmdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "entry_records.h"
#include "raw_record_codec.h"

namespace {

int fail(const char* what, int rc) {
  std::fprintf(stderr, "lkup_raw_first_open_probe: %s: %s\n", what, mdb_strerror(rc));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bench;
  if (argc != 4) {
    std::fprintf(stderr, "usage: lkup_raw_first_open_probe FILE TEXT CODE\n");
    return 2;
  }
  MDB_env* env;
  int rc = mdb_env_create(&env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env, 8);
  if (rc == 0) rc = mdb_env_open(env, argv[1], MDB_NOSUBDIR | MDB_NOTLS | MDB_NOMETASYNC, 0644);
  if (rc != 0) return fail("env_open", rc);
  MDB_txn* txn;
  MDB_dbi records, key0;
  if ((rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn)) != 0) return fail("txn_begin", rc);
  if ((rc = mdb_dbi_open(txn, "records", 0, &records)) != 0 ||
      (rc = mdb_dbi_open(txn, "key0", MDB_DUPSORT | MDB_DUPFIXED, &key0)) != 0)
    return fail("dbi_open", rc);

  unsigned char key[kKeyBufferSize] = {};
  std::strncpy(reinterpret_cast<char*>(key), argv[2], kKey0Length);
  std::string folded = index_key(0, key);
  MDB_val k{folded.size(), folded.data()}, id, rec;
  static unsigned char data[kReadLength];
  int r = 0;
  rc = folded.empty() ? MDB_NOTFOUND : mdb_get(txn, key0, &k, &id);
  if (rc == 0) {
    if ((rc = mdb_get(txn, records, &id, &rec)) != 0) return fail("get record", rc);
    size_t n = decode(rec, data, kReadLength);
    if (n < kFixedLength) return fail("record", MDB_CORRUPTED);
    r = std::memcmp(data, argv[2], std::strlen(argv[2])) == 0 &&
        data[kKindOffset] == static_cast<unsigned char>(argv[3][0]);
  } else if (rc != MDB_NOTFOUND) {
    return fail("get key", rc);
  }
  char line[16];
  int n = std::snprintf(line, sizeof line, "%d\n", r);
  if (write(1, line, static_cast<size_t>(n)) != n) return 1;
  mdb_txn_abort(txn);
  mdb_env_close(env);
  return 0;
}
