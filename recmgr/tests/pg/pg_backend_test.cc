// Tests of the PostgreSQL backend at the storage seam, against the server
// that the CTest fixture starts (RECMGR_PG_TEST set); they skip without it.
#include "pg/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "file_spec.h"
#include "failure.h"
#include "pg/conn.h"
#include "pg/file.h"
#include "pg/name.h"
#include "pg/outcome.h"
#include "pg/sql.h"
#include "pg_test_server.h"
#include "recmgr.h"

namespace recmgr::pg {
namespace {

void PutU16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = v & 0xff;
  b[at + 1] = v >> 8;
}

// A creation block: record length, then (position, length, flags) per key.
struct KeyDef {
  uint16_t position, length, flags;
};
FileSpec MakeSpec(uint16_t record_length, std::vector<KeyDef> keys) {
  std::vector<uint8_t> b(16 + 16 * keys.size());
  PutU16(b, 0, record_length);
  PutU16(b, 2, 4096);
  PutU16(b, 4, static_cast<uint16_t>(keys.size()));
  for (size_t i = 0; i < keys.size(); ++i) {
    PutU16(b, 16 + 16 * i, keys[i].position);
    PutU16(b, 18 + 16 * i, keys[i].length);
    PutU16(b, 20 + 16 * i, keys[i].flags);
  }
  FileSpec spec;
  EXPECT_EQ(FileSpec::Parse(b.data(), b.size(), &spec), 0);
  return spec;
}

// The entry file: 215 bytes, three string keys with duplicates, key 0
// without regard to letter case.
FileSpec EntrySpec() {
  return MakeSpec(215, {{1, 201, 0x0501}, {202, 9, 0x0101}, {202, 10, 0x0101}});
}

std::vector<uint8_t> Entry(const std::string& text, const std::string& code, uint8_t tag = 0) {
  std::vector<uint8_t> r(215, 0);
  std::memcpy(r.data(), text.data(), text.size());
  std::memcpy(r.data() + 201, code.data(), code.size());
  r[214] = tag;
  return r;
}

class PgBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RECMGR_USE_PG_TEST_SERVER();
    name_ = std::string("postgresql:") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void CreateAndOpen(const FileSpec& spec) {
    ASSERT_EQ(PgBackend().Create(name_.c_str(), spec, true), 0);
    ASSERT_EQ(PgBackend().Open(name_.c_str(), OpenOptions(), &file_), 0);
    ASSERT_EQ(file_->NewCursor(&cursor_), 0);
  }

  // Inserts records in one transaction; returns their ids.
  std::vector<RecordId> Insert(const std::vector<std::vector<uint8_t>>& rs) {
    std::unique_ptr<Transaction> txn;
    EXPECT_EQ(file_->Begin(&txn), 0);
    std::vector<RecordId> ids;
    for (const auto& r : rs) {
      RecordId id = 0;
      EXPECT_EQ(InsertOne(txn.get(), r, &id), 0);
      ids.push_back(id);
    }
    EXPECT_EQ(txn->Commit(false), 0);
    return ids;
  }

  Status InsertOne(Transaction* txn, const std::vector<uint8_t>& r, RecordId* id) {
    const FileSpec& spec = file_->spec();
    std::vector<std::vector<uint8_t>> keys(spec.keys.size());
    std::vector<const uint8_t*> ptrs;
    for (unsigned k = 0; k < spec.keys.size(); ++k) {
      keys[k].resize(spec.keys[k].length);
      BuildIndexKey(spec, k, r.data(), keys[k].data());
      ptrs.push_back(keys[k].data());
    }
    return txn->Insert(r.data(), r.size(), ptrs.data(), id);
  }

  // The ids along key `key` from the first entry not below `from`.
  std::vector<RecordId> Walk(unsigned key, const std::vector<uint8_t>& from,
                             Transaction* txn = nullptr) {
    std::vector<RecordId> ids;
    Found f;
    Status st = cursor_->Seek(txn, key, Seek::kGreaterOrEqual, from.data(), 0, &f);
    while (st == 0) {
      ids.push_back(f.id);
      std::vector<uint8_t> k(f.key, f.key + file_->spec().keys[key].length);
      st = cursor_->Seek(txn, key, Seek::kAfter, k.data(), f.id, &f);
    }
    EXPECT_EQ(st, RM_STATUS_END_OF_FILE);
    return ids;
  }

  // The SQL name of the file's table, from the registry.
  std::string Table() {
    std::unique_ptr<Conn> conn;
    EXPECT_EQ(Conn::Open(&conn), 0);
    Params p;
    std::string bare = name_.substr(kNamePrefix.size());
    p.AddText(bare);
    Result r;
    EXPECT_EQ(conn->Exec("SELECT \"id\" FROM \"recmgr\".\"files\" "
                         "WHERE \"name\" = $1",
                         p, Context::kOther, &r),
              0);
    EXPECT_EQ(r.rows(), 1);
    return r.rows() == 1 ? TableName(r.int64(0, 0)) : "";
  }

  std::string name_;
  std::shared_ptr<StorageFile> file_;
  std::unique_ptr<Cursor> cursor_;
};

TEST_F(PgBackendTest, DuplicatesKeepInsertionOrderAlongEveryKey) {
  CreateAndOpen(EntrySpec());
  auto ids =
      Insert({Entry("b", "1"), Entry("A", "2"), Entry("a", "1"), Entry("B", "2"), Entry("a", "1")});
  std::vector<uint8_t> zero(201, 0);
  // Key 0 ignores letter case: a, A, a then b, B, each in insertion order.
  EXPECT_EQ(Walk(0, zero), (std::vector<RecordId>{ids[1], ids[2], ids[4], ids[0], ids[3]}));
  EXPECT_EQ(Walk(1, zero), (std::vector<RecordId>{ids[0], ids[2], ids[4], ids[1], ids[3]}));
  Found f;
  std::vector<uint8_t> key = Entry("A", "");
  key.resize(201);
  ASSERT_EQ(cursor_->Seek(nullptr, 0, Seek::kEqual, key.data(), 0, &f), 0);
  EXPECT_EQ(f.id, ids[1]);
  ASSERT_EQ(f.record_length, 215u);
  EXPECT_EQ(f.record[201], '2');
  EXPECT_EQ(f.key[0], 'A');  // the index key: folded, full length
  EXPECT_EQ(f.key[200], 0);
  key[0] = 'c';
  EXPECT_EQ(cursor_->Seek(nullptr, 0, Seek::kEqual, key.data(), 0, &f), 4);
  EXPECT_EQ(cursor_->Seek(nullptr, 0, Seek::kGreaterOrEqual, key.data(), 0, &f), 9);
}

TEST_F(PgBackendTest, OrderIsThatOfFixedLengthUnsignedBytes) {
  // Binary key of 3 bytes: trailing NULs are trimmed in storage, which
  // must not change the order or equality.
  CreateAndOpen(MakeSpec(8, {{1, 3, 0x0001}}));
  auto rec = [](std::vector<uint8_t> k) {
    k.resize(8, 0);
    return k;
  };
  auto ids = Insert({rec({0x80}), rec({'a', 0, 1}), rec({'a'}), rec({}), rec({'a', 0}),
                     rec({0x7f, 0xff, 0xff}), rec({'a', 1})});
  EXPECT_EQ(Walk(0, {0, 0, 0}),
            (std::vector<RecordId>{ids[3], ids[2], ids[4], ids[1], ids[6], ids[5], ids[0]}));
  Found f;
  uint8_t a[3] = {'a', 0, 0};
  ASSERT_EQ(cursor_->Seek(nullptr, 0, Seek::kEqual, a, 0, &f), 0);
  EXPECT_EQ(f.id, ids[2]);
  EXPECT_EQ(std::vector<uint8_t>(f.key, f.key + 3), (std::vector<uint8_t>{'a', 0, 0}));
}

TEST_F(PgBackendTest, UniqueKeyRefusesDuplicateAndTransactionGoesOn) {
  CreateAndOpen(MakeSpec(8, {{1, 4, 0}, {5, 4, 0x0001}}));
  std::unique_ptr<Transaction> txn;
  ASSERT_EQ(file_->Begin(&txn), 0);
  RecordId id1 = 0, id2 = 0, id3 = 0;
  std::vector<uint8_t> r1 = {'k', 'e', 'y', '1', 'x', 0, 0, 0};
  std::vector<uint8_t> r2 = {'k', 'e', 'y', '1', 'y', 0, 0, 0};
  std::vector<uint8_t> r3 = {'k', 'e', 'y', '2', 'x', 0, 0, 0};
  EXPECT_EQ(InsertOne(txn.get(), r1, &id1), 0);
  EXPECT_EQ(InsertOne(txn.get(), r2, &id2), RM_STATUS_DUPLICATE_KEY);
  EXPECT_EQ(InsertOne(txn.get(), r3, &id3), 0);
  ASSERT_EQ(txn->Commit(false), 0);
  EXPECT_EQ(Walk(0, {0, 0, 0, 0}), (std::vector<RecordId>{id1, id3}));
  EXPECT_EQ(Walk(1, {0, 0, 0, 0}), (std::vector<RecordId>{id1, id3}));
  FileStats stats;
  ASSERT_EQ(file_->Stat(&stats), 0);
  EXPECT_EQ(stats.records, 2u);
  StorageFigures info;
  ASSERT_EQ(file_->Figures(&info), 0);
  EXPECT_EQ(info.records, 2u);
  EXPECT_GT(info.stored_bytes, 0u);
  EXPECT_EQ(info.unit_bytes, 8192u);
  EXPECT_GE(info.readers, 1u);
  EXPECT_GE(info.max_readers, info.readers);
  EXPECT_TRUE(info.full_sync);
  // And outside a transaction of the caller's.
  ASSERT_EQ(file_->Begin(&txn), 0);
  EXPECT_EQ(InsertOne(txn.get(), r2, &id2), RM_STATUS_DUPLICATE_KEY);
  EXPECT_EQ(txn->Commit(false), 0);
}

TEST_F(PgBackendTest, UncommittedInsertsAreSeenOnlyThroughTheirTransaction) {
  CreateAndOpen(EntrySpec());
  std::unique_ptr<Transaction> txn;
  ASSERT_EQ(file_->Begin(&txn), 0);
  RecordId id = 0;
  ASSERT_EQ(InsertOne(txn.get(), Entry("word", "1"), &id), 0);
  std::vector<uint8_t> zero(201, 0);
  EXPECT_EQ(Walk(0, zero, txn.get()), std::vector<RecordId>{id});
  EXPECT_EQ(Walk(0, zero), std::vector<RecordId>{});
  txn->Abort();
  EXPECT_EQ(Walk(0, zero), std::vector<RecordId>{});
  // Destroying an uncommitted transaction aborts it too.
  ASSERT_EQ(file_->Begin(&txn), 0);
  ASSERT_EQ(InsertOne(txn.get(), Entry("word", "1"), &id), 0);
  txn.reset();
  EXPECT_EQ(Walk(0, zero), std::vector<RecordId>{});
}

TEST_F(PgBackendTest, TransactionThatReadsFirstReadsOneSnapshot) {
  CreateAndOpen(EntrySpec());
  auto ids = Insert({Entry("a", "1")});
  std::unique_ptr<Transaction> txn;
  ASSERT_EQ(file_->Begin(&txn), 0);
  std::vector<uint8_t> zero(201, 0);
  EXPECT_EQ(Walk(0, zero, txn.get()), ids);
  std::vector<RecordId> later;
  std::thread([&] { later = Insert({Entry("b", "1")}); }).join();
  EXPECT_EQ(Walk(0, zero, txn.get()), ids);
  EXPECT_EQ(Walk(0, zero), (std::vector<RecordId>{ids[0], later[0]}));
  RecordId id = 0;
  EXPECT_EQ(InsertOne(txn.get(), Entry("c", "1"), &id), 0);
  EXPECT_EQ(txn->Commit(false), 0);
  EXPECT_EQ(Walk(0, zero), (std::vector<RecordId>{ids[0], later[0], id}));
}

// The entries of a load: distinct texts, all of kind "1".
std::vector<std::vector<uint8_t>> Entries(int n, int from = 0) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = from; i < from + n; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "w%06d", i);
    out.push_back(Entry(text, "1"));
  }
  return out;
}

// Runs sql on a connection of its own, as the table's owner.
Status Admin(const std::string& sql) {
  std::unique_ptr<Conn> conn;
  Status st = Conn::Open(&conn);
  return st ? st : conn->Command(sql.c_str(), Context::kOther);
}

TEST_F(PgBackendTest, InsertsOfATransactionAreStreamedInFewRoundTrips) {
  CreateAndOpen(EntrySpec());
  constexpr int kFirst = 1000, kAll = 3000;
  auto entries = Entries(kAll);
  std::unique_ptr<Transaction> txn;
  ASSERT_EQ(file_->Begin(&txn), 0);
  const uint64_t before = Conn::round_trips();
  std::vector<RecordId> ids;
  for (int i = 0; i < kAll; ++i) {
    if (i == kFirst) {
      // A read through the transaction sees every insert before it.
      EXPECT_EQ(Walk(0, std::vector<uint8_t>(201, 0), txn.get()), ids);
    }
    RecordId id = 0;
    ASSERT_EQ(InsertOne(txn.get(), entries[i], &id), 0);
    if (!ids.empty()) {
      ASSERT_GT(id, ids.back());  // ids keep insertion order
    }
    ids.push_back(id);
  }
  ASSERT_EQ(txn->Commit(false), 0);
  // The inserts' round trips (the walk's, a thousand, left out) grow with
  // the batches of reserved ids, not with the inserts.
  EXPECT_LT(Conn::round_trips() - before - (kFirst + 1), 40u);
  EXPECT_EQ(Walk(1, std::vector<uint8_t>(9, 0)), ids);
  std::vector<uint8_t> key(201, 0);
  std::memcpy(key.data(), "W002999", 7);
  Found f;
  ASSERT_EQ(cursor_->Seek(nullptr, 0, Seek::kEqual, key.data(), 0, &f), 0);
  EXPECT_EQ(f.id, ids.back());
  EXPECT_EQ(std::vector<uint8_t>(f.record, f.record + f.record_length), entries.back());
}

// A streamed insert that fails on the server fails the transaction: the
// failure comes at the latest from the commit, and nothing of it stays.
TEST_F(PgBackendTest, FailedStreamedInsertLeavesTheFileAsItWas) {
  struct Case {
    const char* what;
    bool kill_session;  // else the server refuses one row
  };
  for (const Case& c : {Case{"a row the server refuses", false}, Case{"the session ended", true}}) {
    SCOPED_TRACE(c.what);
    cursor_.reset();
    file_.reset();
    CreateAndOpen(EntrySpec());
    auto kept = Insert({Entry("kept", "2")});
    std::string table = Table();
    if (!c.kill_session) {
      ASSERT_EQ(Admin("ALTER TABLE " + table +
                      " ADD CONSTRAINT \"refuse\" "
                      "CHECK (pg_catalog.get_byte(\"data\", 214) <> 7)"),
                0);
    }
    auto entries = Entries(2000);
    entries[1500][214] = 7;
    std::unique_ptr<Transaction> txn;
    ASSERT_EQ(file_->Begin(&txn), 0);
    Status first = 0;
    for (int i = 0; i < 2000 && first == 0; ++i) {
      RecordId id;
      first = InsertOne(txn.get(), entries[i], &id);
      if (c.kill_session && i == 100) {
        ASSERT_EQ(Admin("SELECT pg_catalog.pg_terminate_backend(pid) FROM "
                        "pg_catalog.pg_stat_activity WHERE query LIKE "
                        "'COPY " +
                        table + " %'"),
                  0);
      }
    }
    Status commit = txn->Commit(false);
    EXPECT_NE(commit, 0);
    if (first != 0) {
      EXPECT_EQ(commit, first);
    }
    EXPECT_EQ(Walk(0, std::vector<uint8_t>(201, 0)), kept);
  }
}

// The server's check gives the report of the walk over cursors: the first
// three reports below are the walk's for the same damage.  The walk, which
// the server answers without the index, does not see a dropped one.
TEST_F(PgBackendTest, CheckByTheServerReportsWhatTheWalkWould) {
  struct Case {
    const char* what;
    const char* damage;  // SQL; {t} the table, {id} the second record's id
    Status status;
    const char* report;
  };
  const Case cases[] = {
      {"intact", "", 0, "ok"},
      {"a stored key changed", "UPDATE {t} SET k0 = '\\x5a' WHERE id = {id}", 30,
       "index 0: entry for record {id} has another key\n1 problem(s) found"},
      {"a record cut short", "UPDATE {t} SET data = '\\x41' WHERE id = {id}", 30,
       "record {id}: 1 bytes, shorter than the fixed part\n"
       "record {id}: 1 bytes, shorter than the fixed part\n"
       "record {id}: 1 bytes, shorter than the fixed part\n"
       "record {id}: 1 bytes, shorter than the fixed part\n4 problem(s) found"},
      {"an index dropped", "DROP INDEX \"recmgr\".\"{f}_k1\"", 30,
       "index 1: 0 entries for 3 records\n1 problem(s) found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cursor_.reset();
    file_.reset();
    CreateAndOpen(EntrySpec());
    auto ids = Insert({Entry("a", "1"), Entry("b", "2"), Entry("c", "1")});
    std::string table = Table();
    auto fill = [&](std::string text) {
      const std::pair<std::string, std::string> subs[] = {
          {"{t}", table},
          {"{id}", std::to_string(ids[1])},
          {"{f}", table.substr(10, table.size() - 11)}};
      for (const auto& [from, to] : subs) {
        for (size_t at; (at = text.find(from)) != std::string::npos;) {
          text.replace(at, from.size(), to);
        }
      }
      return text;
    };
    if (*c.damage) {
      ASSERT_EQ(Admin(fill(c.damage)), 0);
    }
    char report[1000] = "";
    EXPECT_EQ(recmgr_check_file(name_.c_str(), report, sizeof report), c.status);
    EXPECT_EQ(std::string(report), fill(c.report));
  }
}

// A key without duplicates whose index is gone, and so no longer enforces
// it (the walk over cursors would step over the repeated value).
TEST_F(PgBackendTest, CheckByTheServerFindsRepeatedValuesOfAUniqueKey) {
  CreateAndOpen(MakeSpec(8, {{1, 4, 0}}));
  auto ids = Insert({{'a', 0, 0, 0, 1, 0, 0, 0}, {'b', 0, 0, 0, 1, 0, 0, 0}});
  std::string table = Table();
  std::string f = table.substr(10, table.size() - 11);
  ASSERT_EQ(Admin("DROP INDEX \"recmgr\".\"" + f + "_k0\""), 0);
  std::unique_ptr<Conn> conn;
  ASSERT_EQ(Conn::Open(&conn), 0);
  Result r;
  ASSERT_EQ(conn->Exec(("INSERT INTO " + table +
                        " (data, k0) SELECT data, k0 "
                        "FROM " +
                        table + " WHERE id = " + std::to_string(ids[0]) + " RETURNING id")
                           .c_str(),
                       Params(), Context::kOther, &r),
            0);
  ASSERT_EQ(r.rows(), 1);
  char report[1000] = "";
  EXPECT_EQ(recmgr_check_file(name_.c_str(), report, sizeof report), 30);
  EXPECT_EQ(std::string(report), "index 0: duplicate value of a unique key (record " +
                                     std::to_string(r.int64(0, 0)) + ")\n" +
                                     "index 0: 0 entries for 3 records\n2 problem(s) found");
}

TEST_F(PgBackendTest, ReadsSeeOtherConnectionsCommittedInserts) {
  CreateAndOpen(EntrySpec());
  auto ids = Insert({Entry("a", "1"), Entry("c", "1")});
  Found f;
  std::vector<uint8_t> zero(201, 0);
  ASSERT_EQ(cursor_->Seek(nullptr, 0, Seek::kGreaterOrEqual, zero.data(), 0, &f), 0);
  ASSERT_EQ(f.id, ids[0]);
  std::vector<uint8_t> at(f.key, f.key + 201);
  // Another thread, so another connection, inserts after the current entry.
  std::vector<RecordId> later;
  std::thread([&] { later = Insert({Entry("b", "1")}); }).join();
  ASSERT_EQ(cursor_->Seek(nullptr, 0, Seek::kAfter, at.data(), ids[0], &f), 0);
  EXPECT_EQ(f.id, later[0]);
}

TEST_F(PgBackendTest, WalkAlongAKeyReadsAheadInFewRoundTrips) {
  CreateAndOpen(EntrySpec());
  auto ids = Insert(Entries(3000));
  const uint64_t before = Conn::round_trips();
  EXPECT_EQ(Walk(0, std::vector<uint8_t>(201, 0)), ids);
  EXPECT_EQ(Walk(1, std::vector<uint8_t>(9, 0)), ids);
  // Two walks of 3,000 steps: batches of 8, 32, 128 and then 512.
  EXPECT_LT(Conn::round_trips() - before, 40u);
}

// What became of a transaction whose COMMIT went unanswered is asked of
// the server, here on a connection of its own, for each way it can end:
// committed (0), rolled back (20, nothing was committed), still running
// (its session is ended, which rolls it back: 20), and a transaction id
// that now names another transaction (the record is not the one written:
// 20).
TEST_F(PgBackendTest, OutcomeOfAnUnansweredCommitIsAskedOfTheServer) {
  CreateAndOpen(EntrySpec());
  const int64_t file_id = dynamic_cast<PgFile*>(file_.get())->file_id();
  const FileSpec& spec = file_->spec();
  enum End { kCommit, kRollback, kRunning, kOtherRecord };
  struct Row {
    const char* what;
    End end;
    Status want;
  };
  const Row rows[] = {{"committed", kCommit, RM_STATUS_SUCCESS},
                      {"rolled back", kRollback, RM_STATUS_INACTIVE},
                      {"still running", kRunning, RM_STATUS_INACTIVE},
                      {"the id names another record", kOtherRecord, RM_STATUS_INACTIVE}};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<Conn> writer, asker;
    ASSERT_EQ(Conn::Open(&writer), 0);
    ASSERT_EQ(Conn::Open(&asker), 0);
    std::vector<uint8_t> record = Entry("outcome" + std::to_string(n++), "1");
    std::vector<std::vector<uint8_t>> keys(spec.keys.size());
    Params params;
    params.AddBytes(record.data(), record.size());
    for (unsigned k = 0; k < spec.keys.size(); ++k) {
      keys[k].resize(spec.keys[k].length);
      BuildIndexKey(spec, k, record.data(), keys[k].data());
      params.AddBytes(keys[k].data(), TrimmedKeyLength(keys[k].data(), keys[k].size()));
    }
    ASSERT_EQ(writer->Command("BEGIN", Context::kOther), 0);
    Result r;
    ASSERT_EQ(
        writer->Exec(InsertSql(file_id, spec.keys.size()).c_str(), params, Context::kOther, &r), 0);
    ASSERT_EQ(r.rows(), 1);
    Written written;
    written.txid = r.int64(0, 1);
    written.backend_pid = writer->backend_pid();
    written.first_id = static_cast<RecordId>(r.int64(0, 0));
    written.first_record.assign(record.begin(), record.end());
    if (row.end == kCommit || row.end == kOtherRecord) {
      ASSERT_EQ(writer->Commit(), 0);
    } else if (row.end == kRollback) {
      ASSERT_EQ(writer->Command("ROLLBACK", Context::kOther), 0);
    }
    if (row.end == kOtherRecord) written.first_record[0] ^= 1;
    ClearFailure();
    // (Given up, at the end of its window, it would be 1000.)
    EXPECT_EQ(LearnOutcome(asker.get(), file_id, written), row.want);
    if (row.want == RM_STATUS_INACTIVE) {
      EXPECT_NE(LastFailure().find("nothing was committed"), std::string::npos) << LastFailure();
    }
    if (row.end == kRunning) {
      // Its session was ended: the transaction is gone with it.
      EXPECT_NE(writer->Command("SELECT 1", Context::kOther), 0);
    }
  }
}

// A prefix lookup (a get greater or equal, then get next until the key no
// longer matches, one step past the last match) of up to 15 entries costs
// one round trip, as does a get equal followed by its next step; a longer
// walk reads further in growing batches.
TEST_F(PgBackendTest, ShortWalkIsOneRoundTrip) {
  CreateAndOpen(EntrySpec());
  Insert(Entries(200));
  // Statements are prepared at their first use on a connection: once.
  EXPECT_EQ(Walk(0, std::vector<uint8_t>(201, 0)).size(), 200u);
  for (int entries : {1, 9, 15, 16, 40}) {
    SCOPED_TRACE(std::to_string(entries) + " entries");
    const uint64_t before = Conn::round_trips();
    std::vector<uint8_t> key(201, 0);
    std::memcpy(key.data(), "W000", 4);  // w000000 .. w000199, folded
    Found f;
    ASSERT_EQ(cursor_->Seek(nullptr, 0, Seek::kGreaterOrEqual, key.data(), 0, &f), 0);
    for (int step = 0; step < entries; ++step) {
      std::vector<uint8_t> at(f.key, f.key + 201);
      ASSERT_EQ(cursor_->Seek(nullptr, 0, Seek::kAfter, at.data(), f.id, &f), 0);
    }
    const uint64_t trips = Conn::round_trips() - before;
    EXPECT_EQ(trips, entries < 16 ? 1u : 2u);
  }
  // A get equal and the step after it, the walk of a lookup of one entry.
  const uint64_t before = Conn::round_trips();
  std::vector<uint8_t> key(201, 0);
  std::memcpy(key.data(), "W000007", 7);
  Found f;
  ASSERT_EQ(cursor_->Seek(nullptr, 0, Seek::kEqual, key.data(), 0, &f), 0);
  std::vector<uint8_t> at(f.key, f.key + 201);
  ASSERT_EQ(cursor_->Seek(nullptr, 0, Seek::kAfter, at.data(), f.id, &f), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.key), 7), "W000008");
  EXPECT_EQ(Conn::round_trips() - before, 1u);
  // The end of the index read at once is told without another trip.
  std::memcpy(key.data(), "W000199", 7);
  ASSERT_EQ(cursor_->Seek(nullptr, 0, Seek::kEqual, key.data(), 0, &f), 0);
  at.assign(f.key, f.key + 201);
  EXPECT_EQ(cursor_->Seek(nullptr, 0, Seek::kAfter, at.data(), f.id, &f), RM_STATUS_END_OF_FILE);
  EXPECT_EQ(Conn::round_trips() - before, 2u);
}

// An insert of this process lands between entries already read ahead:
// the next step finds it all the same.
TEST_F(PgBackendTest, WalkSeesAnInsertOfItsOwnProcessBesideIt) {
  CreateAndOpen(EntrySpec());
  auto ids = Insert(Entries(100));
  std::vector<uint8_t> zero(201, 0);
  Found f;
  ASSERT_EQ(cursor_->Seek(nullptr, 0, Seek::kGreaterOrEqual, zero.data(), 0, &f), 0);
  std::vector<RecordId> seen = {f.id};
  RecordId added = 0;
  for (int step = 1; step < 6; ++step) {
    std::vector<uint8_t> at(f.key, f.key + 201);
    ASSERT_EQ(cursor_->Seek(nullptr, 0, Seek::kAfter, at.data(), f.id, &f), 0);
    seen.push_back(f.id);
    if (step == 2) added = Insert({Entry("w000002a", "1")})[0];  // after w000002
  }
  EXPECT_EQ(seen, (std::vector<RecordId>{ids[0], ids[1], ids[2], added, ids[3], ids[4]}));
}

TEST_F(PgBackendTest, ThreadsShareOneFileEachWithItsOwnCursor) {
  CreateAndOpen(EntrySpec());
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<Cursor> cursor;
      if (file_->NewCursor(&cursor) != 0) ++failures[t];
      for (int n = 0; n < kEach && cursor; ++n) {
        std::string word = "t" + std::to_string(t) + "n" + std::to_string(n);
        std::unique_ptr<Transaction> txn;
        RecordId id = 0;
        if (file_->Begin(&txn) != 0 || InsertOne(txn.get(), Entry(word, "1"), &id) != 0 ||
            txn->Commit(false) != 0) {
          ++failures[t];
          continue;
        }
        std::vector<uint8_t> key(201, 0);
        for (size_t i = 0; i < word.size(); ++i) key[i] = toupper(word[i]);
        Found f;
        if (cursor->Seek(nullptr, 0, Seek::kEqual, key.data(), 0, &f) != 0 || f.id != id) {
          ++failures[t];
        }
        cursor->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(Walk(0, std::vector<uint8_t>(201, 0)).size(), size_t{kThreads * kEach});
}

TEST_F(PgBackendTest, CreateRefusesOrReplacesAndOpenFindsOnlyOurFiles) {
  std::shared_ptr<StorageFile> f;
  EXPECT_EQ(PgBackend().Open("postgresql:NoSuchFile", OpenOptions(), &f), RM_STATUS_FILE_NOT_FOUND);
  EXPECT_EQ(PgBackend().Open("postgresql:bad-name", OpenOptions(), &f),
            RM_STATUS_INVALID_FILE_NAME);
  EXPECT_EQ(PgBackend().Create("postgresql:bad-name", EntrySpec(), true),
            RM_STATUS_INVALID_FILE_NAME);
  CreateAndOpen(EntrySpec());
  Insert({Entry("a", "1")});
  // Open here: neither kind of create may touch it.
  EXPECT_EQ(PgBackend().Create(name_.c_str(), EntrySpec(), true), RM_STATUS_FILE_IN_USE);
  cursor_.reset();
  file_.reset();
  EXPECT_EQ(PgBackend().Create(name_.c_str(), EntrySpec(), false), RM_STATUS_FILE_EXISTS);
  ASSERT_EQ(PgBackend().Open(name_.c_str(), OpenOptions(), &file_), 0);
  FileStats stats;
  ASSERT_EQ(file_->Stat(&stats), 0);
  EXPECT_EQ(stats.records, 1u);  // the refused create changed nothing
  file_.reset();
  ASSERT_EQ(PgBackend().Create(name_.c_str(), MakeSpec(8, {{1, 4, 0}}), true), 0);
  ASSERT_EQ(PgBackend().Open(name_.c_str(), OpenOptions(), &file_), 0);
  ASSERT_EQ(file_->Stat(&stats), 0);
  EXPECT_EQ(stats.records, 0u);
  EXPECT_EQ(file_->spec().record_length, 8);
  EXPECT_EQ(file_->spec().image, MakeSpec(8, {{1, 4, 0}}).image);
}

TEST_F(PgBackendTest, DamagedRegistryRowIsNotOurFile) {
  CreateAndOpen(EntrySpec());
  cursor_.reset();
  file_.reset();
  std::unique_ptr<Conn> conn;
  ASSERT_EQ(Conn::Open(&conn), 0);
  Params p;
  std::string bare = name_.substr(kNamePrefix.size());
  p.AddText(bare);
  ASSERT_EQ(conn->Exec("UPDATE \"recmgr\".\"files\" SET \"creation_block\" = '\\x00' "
                       "WHERE \"name\" = $1",
                       p, Context::kOther, nullptr),
            0);
  std::shared_ptr<StorageFile> f;
  EXPECT_EQ(PgBackend().Open(name_.c_str(), OpenOptions(), &f),
            RM_STATUS_NOT_A_RECORD_MANAGER_FILE);
}

// A file of this test, closed here and held by another client, which
// reads it inside its transaction and so locks it until that ends.
#define HOLD_BY_ANOTHER_CLIENT(other)                                                   \
  CreateAndOpen(EntrySpec());                                                           \
  cursor_.reset();                                                                      \
  file_.reset();                                                                        \
  std::unique_ptr<Conn> other;                                                          \
  ASSERT_EQ(Conn::Open(&other), 0);                                                     \
  ASSERT_EQ(other->Command("BEGIN", Context::kOther), 0);                               \
  ASSERT_EQ(other->Command(("LOCK TABLE " + Table() + " IN ACCESS SHARE MODE").c_str(), \
                           Context::kOther),                                            \
            0)

TEST_F(PgBackendTest, CreateOverAFileLockedByAnotherClientGives85) {
  HOLD_BY_ANOTHER_CLIENT(other);
  EXPECT_EQ(PgBackend().Create(name_.c_str(), EntrySpec(), true), RM_STATUS_FILE_IN_USE);
  ASSERT_EQ(other->Command("ROLLBACK", Context::kOther), 0);
  EXPECT_EQ(PgBackend().Create(name_.c_str(), EntrySpec(), true), 0);
}

TEST_F(PgBackendTest, CreationWaitingForABusyFileDelaysNoOtherCreation) {
  HOLD_BY_ANOTHER_CLIENT(other);
  Status busy = 0;
  std::atomic<bool> second_made{false};
  bool second_made_first = false;
  std::thread waiting([&] {
    busy = PgBackend().Create(name_.c_str(), EntrySpec(), true);
    second_made_first = second_made.load();
  });
  // Once that creation waits for the lock, another file is made meanwhile.
  std::unique_ptr<Conn> watch;
  ASSERT_EQ(Conn::Open(&watch), 0);
  for (int i = 0; i < 1000; ++i) {
    Result r;
    ASSERT_EQ(watch->Exec("SELECT 1 FROM pg_catalog.pg_locks WHERE NOT granted", Params(),
                          Context::kOther, &r),
              0);
    if (r.rows() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string second = name_ + "_2";
  EXPECT_EQ(PgBackend().Create(second.c_str(), EntrySpec(), true), 0);
  second_made = true;
  waiting.join();
  EXPECT_EQ(busy, RM_STATUS_FILE_IN_USE);
  // Made while the first still waited, not after it gave up.
  EXPECT_TRUE(second_made_first);
  ASSERT_EQ(other->Command("ROLLBACK", Context::kOther), 0);
}

TEST_F(PgBackendTest, FileReplacedByAnotherClientGivesFileNotFound) {
  CreateAndOpen(EntrySpec());
  Insert({Entry("a", "1")});
  // What another process's replacing create does: the old table goes.
  std::unique_ptr<Conn> other;
  ASSERT_EQ(Conn::Open(&other), 0);
  ASSERT_EQ(other->Command(("DROP TABLE " + Table()).c_str(), Context::kOther), 0);
  Found f;
  std::vector<uint8_t> zero(201, 0);
  EXPECT_EQ(cursor_->Seek(nullptr, 0, Seek::kGreaterOrEqual, zero.data(), 0, &f),
            RM_STATUS_FILE_NOT_FOUND);
  std::unique_ptr<Transaction> txn;
  ASSERT_EQ(file_->Begin(&txn), 0);
  RecordId id;
  EXPECT_EQ(InsertOne(txn.get(), Entry("b", "1"), &id), RM_STATUS_FILE_NOT_FOUND);
  EXPECT_EQ(txn->Commit(false), RM_STATUS_FILE_NOT_FOUND);
}

TEST_F(PgBackendTest, SessionsWaitForTheirCommitsAndForLocksBriefly) {
  // Even when the environment says otherwise for the first, and sets no
  // limit for the second.
  std::string saved = std::getenv("PGOPTIONS") ? std::getenv("PGOPTIONS") : "";
  setenv("PGOPTIONS", "-csynchronous_commit=off -clock_timeout=0", 1);
  std::unique_ptr<Conn> conn;
  int16_t st = Conn::Open(&conn);
  setenv("PGOPTIONS", saved.c_str(), 1);
  ASSERT_EQ(st, 0);
  Result r;
  ASSERT_EQ(conn->Exec("SELECT pg_catalog.current_setting('synchronous_commit'), "
                       "pg_catalog.current_setting('lock_timeout')",
                       Params(), Context::kOther, &r),
            0);
  ASSERT_EQ(r.rows(), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes(0, 0)), r.length(0, 0)), "on");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes(0, 1)), r.length(0, 1)), "5s");
}

TEST(PgConn, UnreachableServerGivesInactive) {
  const char* saved = std::getenv("PGHOST");
  std::string keep = saved ? saved : "";
  setenv("PGHOST", "/nonexistent/recmgr-no-server", 1);
  std::unique_ptr<Conn> conn;
  EXPECT_EQ(Conn::Open(&conn), RM_STATUS_INACTIVE);
  EXPECT_EQ(conn, nullptr);
  if (saved) {
    setenv("PGHOST", keep.c_str(), 1);
  } else {
    unsetenv("PGHOST");
  }
}

}  // namespace
}  // namespace recmgr::pg
