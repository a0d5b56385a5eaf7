// check.cc - the consistency check of a file kept in PostgreSQL, by the
// server.
//
// A file's table holds each record with its index keys beside it, and the
// server keeps the indexes over them, so the walk of check.cc (a round
// trip per entry and per record) comes down to, in one snapshot:
//  - each key's index is there and usable (one catalog query); a missing
//    one is an index without entries;
//  - each index holds one entry per record: its entries counted through
//    the index itself, against the records;
//  - a key without duplicates has none: only asked when its index does not
//    enforce it;
//  - every record decodes, and the keys stored beside it are its own: the
//    records read once, in id order, a few thousand per round trip, and
//    checked here (the server knows neither the stored form nor how keys
//    fold).
// Findings come in the order of check.cc's walk: record findings by id,
// then each index's by (key, id), then its count.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pg/file.h"
#include "pg/sql.h"
#include "record_codec.h"

namespace recmgr::pg {
namespace {

constexpr int kFetch = 2000;   // records per round trip
constexpr size_t kShown = 20;  // findings a report shows (check.cc)

bool Bool(const Result& r, int row, int col) {
  return !r.null(row, col) && r.length(row, col) == 1 && r.bytes(row, col)[0];
}

// One finding along an index, placed by (stored key, id).
struct Finding {
  enum Kind { kDamaged, kShort, kOtherKey, kRepeated } kind;
  std::string key;  // the stored (trimmed) key: orders as the full one
  RecordId id;
  size_t length;  // kShort: the decoded length
  bool operator<(const Finding& o) const { return key != o.key ? key < o.key : id < o.id; }
};

// An index's findings: only the first kShown in order can be shown, so
// only those are kept; the others are counted.
class IndexFindings {
 public:
  void Add(Finding f) {
    kept_.push_back(std::move(f));
    if (kept_.size() >= 4 * kShown) Trim();
  }
  // Reports them in order to findings.
  void ReportTo(unsigned index, CheckFindings* findings) {
    Trim();
    for (const Finding& f : kept_) Report(index, f, findings);
    // Past the first kShown nothing more is shown: the rest only counts.
    Finding counted{Finding::kOtherKey, std::string(), 0, 0};
    for (uint64_t i = 0; i < dropped_; ++i) Report(index, counted, findings);
  }

 private:
  void Trim() {
    std::sort(kept_.begin(), kept_.end());
    if (kept_.size() > kShown) {
      dropped_ += kept_.size() - kShown;
      kept_.resize(kShown);
    }
  }
  static void Report(unsigned index, const Finding& f, CheckFindings* out) {
    switch (f.kind) {
      case Finding::kDamaged:
        out->DamagedRecord(f.id);
        break;
      case Finding::kShort:
        out->ShortRecord(f.id, f.length);
        break;
      case Finding::kOtherKey:
        out->OtherKey(index, f.id);
        break;
      case Finding::kRepeated:
        out->DuplicateOfUniqueKey(index, f.id);
        break;
    }
  }

  std::vector<Finding> kept_;
  uint64_t dropped_ = 0;
};

std::string Text(const Result& r, int row, int col) {
  return std::string(reinterpret_cast<const char*>(r.bytes(row, col)),
                     static_cast<size_t>(r.length(row, col)));
}

class ServerCheck {
 public:
  ServerCheck(PgFile& file, Conn* conn, CheckFindings* findings)
      : file_(file),
        spec_(file.spec()),
        conn_(conn),
        findings_(findings),
        indexes_(spec_.keys.size()) {}

  Status Run() {
    const size_t keys = spec_.keys.size();
    Result r;
    Status st =
        conn_->Exec(CheckIndexesSql(file_.file_id(), keys).c_str(), Params(), Context::kOther, &r);
    if (st != RM_STATUS_SUCCESS) return st;
    if (r.rows() != static_cast<int>(keys)) return RM_STATUS_IO_ERROR;
    std::vector<bool> usable(keys), unique(keys);
    for (size_t k = 0; k < keys; ++k) {
      usable[k] = Bool(r, static_cast<int>(k), 1);
      unique[k] = Bool(r, static_cast<int>(k), 2);
    }
    if ((st = CheckRecords()) != RM_STATUS_SUCCESS) return st;
    // The counts go through the indexes, never around them.
    for (const char* plan :
         {"SET LOCAL enable_seqscan = off", "SET LOCAL enable_bitmapscan = off"}) {
      if ((st = conn_->Command(plan, Context::kOther)) != RM_STATUS_SUCCESS) return st;
    }
    for (unsigned k = 0; k < keys; ++k) {
      uint64_t entries = 0;
      if (usable[k]) {
        st =
            conn_->Exec(IndexEntriesSql(file_.file_id(), k).c_str(), Params(), Context::kOther, &r);
        if (st != RM_STATUS_SUCCESS) return st;
        if (r.rows() != 1) return RM_STATUS_IO_ERROR;
        entries = static_cast<uint64_t>(r.int64(0, 0));
      }
      if (!spec_.keys[k].duplicates && !(usable[k] && unique[k])) {
        if ((st = FindRepeated(k)) != RM_STATUS_SUCCESS) return st;
      }
      indexes_[k].ReportTo(k, findings_);
      if (entries != records_) findings_->EntryCount(k, entries, records_);
    }
    return RM_STATUS_SUCCESS;
  }

 private:
  Status CheckRecords() {
    const size_t keys = spec_.keys.size();
    Status st = conn_->Command(CheckCursorSql(file_.file_id(), keys).c_str(), Context::kOther);
    if (st != RM_STATUS_SUCCESS) return st;
    const std::string fetch = "FETCH FORWARD " + std::to_string(kFetch) + " FROM \"recmgr_check\"";
    std::vector<uint8_t> expected(kMaxKeyLength);
    for (;;) {
      Result r;
      st = conn_->Exec(fetch.c_str(), Params(), Context::kOther, &r);
      if (st != RM_STATUS_SUCCESS) return st;
      if (r.rows() == 0) break;
      for (int row = 0; row < r.rows(); ++row) {
        ++records_;
        RecordId id = static_cast<RecordId>(r.int64(row, 0));
        Finding::Kind kind = Finding::kDamaged;
        size_t length = 0;
        bool decoded =
            Decode(r.bytes(row, 1), static_cast<size_t>(r.length(row, 1)), &kind, &length);
        if (!decoded && kind == Finding::kDamaged) findings_->DamagedRecord(id);
        if (!decoded && kind == Finding::kShort) findings_->ShortRecord(id, length);
        for (unsigned k = 0; k < keys; ++k) {
          const KeySpec& ks = spec_.keys[k];
          std::string stored = Text(r, row, static_cast<int>(2 + k));
          if (!decoded) {
            // The walk meets the record again along every index.
            indexes_[k].Add({kind, std::move(stored), id, length});
            continue;
          }
          BuildIndexKey(spec_, k, record_.data(), expected.data());
          size_t trimmed = TrimmedKeyLength(expected.data(), ks.length);
          if (stored.size() != trimmed ||
              std::memcmp(stored.data(), expected.data(), trimmed) != 0) {
            indexes_[k].Add({Finding::kOtherKey, std::move(stored), id, 0});
          }
        }
      }
    }
    return conn_->Command("CLOSE \"recmgr_check\"", Context::kOther);
  }

  // Decodes a stored record into record_; false, with the kind of damage
  // and the decoded length, when it is damaged.
  bool Decode(const uint8_t* stored, size_t n, Finding::Kind* kind, size_t* length) {
    *length = n;
    if (spec_.compressed()) {
      *kind = Finding::kDamaged;
      if (!DecodedLength(stored, n, length) || *length > kMaxVariableRecordLength) {
        return false;
      }
      record_.resize(*length);
      if (!DecodeRecord(stored, n, record_.data(), *length)) return false;
    } else {
      record_.assign(stored, stored + n);
    }
    if (*length < spec_.record_length) {
      *kind = Finding::kShort;
      return false;
    }
    return true;
  }

  // A key without duplicates whose index does not enforce it: every row
  // after the first with a value is a finding.
  Status FindRepeated(unsigned k) {
    Result r;
    Status st =
        conn_->Exec(RepeatedValuesSql(file_.file_id(), k).c_str(), Params(), Context::kOther, &r);
    if (st != RM_STATUS_SUCCESS) return st;
    for (int row = 0; row < r.rows(); ++row) {
      indexes_[k].Add(
          {Finding::kRepeated, Text(r, row, 1), static_cast<RecordId>(r.int64(row, 0)), 0});
    }
    return RM_STATUS_SUCCESS;
  }

  PgFile& file_;
  const FileSpec& spec_;
  Conn* conn_;
  CheckFindings* findings_;
  std::vector<IndexFindings> indexes_;
  uint64_t records_ = 0;
  std::vector<uint8_t> record_;
};

}  // namespace

Status PgFile::CheckItself(CheckFindings* findings, bool* done) {
  *done = true;
  Lease conn;
  Status st = pool_->Borrow(&conn);
  if (st != RM_STATUS_SUCCESS) return st;
  // One snapshot: inserts committed meanwhile are not half seen.
  const char* begin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
  st = conn->Retried([&] { return conn->Command(begin, Context::kOther); });
  if (st != RM_STATUS_SUCCESS) return st;
  st = ServerCheck(*this, conn.get(), findings).Run();
  conn->Command("ROLLBACK", Context::kOther);
  return st;
}

}  // namespace recmgr::pg
