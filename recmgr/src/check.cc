// check.cc - the consistency check of a file, and its storage figures.
//
// The check reads one snapshot (a write transaction where it may take one,
// so that no insert lands half-way through) and proves that records and
// indexes agree: every record decodes; along each index the entries are in
// strictly increasing (key, id) order, each names a record that exists and
// carries that record's own index key, unique keys are unique, and there
// are exactly as many entries as records.  With the order strict, these
// make each index a one-to-one map of the records.
//
// A backend may check a file by its own means instead (StorageFile::
// CheckItself: a server answers with a few set-based queries what the walk
// asks entry by entry); its findings are worded here, the same as the
// walk's.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "failure.h"
#include "record_codec.h"
#include "recmgr.h"
#include "storage.h"

namespace recmgr {
namespace {

// The report: the first 20 findings worded, and how many there were.
class Report : public CheckFindings {
 public:
  void DamagedRecord(RecordId id) override {
    Problem("record %llu: damaged compressed form", (unsigned long long)id);
  }
  void ShortRecord(RecordId id, size_t length) override {
    Problem("record %llu: %llu bytes, shorter than the fixed part", (unsigned long long)id,
            (unsigned long long)length);
  }
  void OutOfOrder(unsigned k, RecordId id) override {
    Problem("index %u: entry for record %llu out of order", k, (unsigned long long)id);
  }
  void DuplicateOfUniqueKey(unsigned k, RecordId id) override {
    Problem("index %u: duplicate value of a unique key (record %llu)", k, (unsigned long long)id);
  }
  void OtherKey(unsigned k, RecordId id) override {
    Problem("index %u: entry for record %llu has another key", k, (unsigned long long)id);
  }
  void MissingRecord(unsigned k, RecordId id) override {
    Problem("index %u: entry names record %llu, which does not exist", k, (unsigned long long)id);
  }
  void EntryCount(unsigned k, uint64_t entries, uint64_t records) override {
    Problem("index %u: %llu entries for %llu records", k, (unsigned long long)entries,
            (unsigned long long)records);
  }

  size_t problems() const { return problems_; }
  const std::string& text() const { return text_; }

 private:
  void Problem(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (++problems_ > 20) return;
    char line[200];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    text_ += line;
    text_ += '\n';
  }

  size_t problems_ = 0;
  std::string text_;
};

// The walk over cursors, for any backend.
class Checker {
 public:
  // cursor: a snapshot cursor, so that the whole walk reads one state.
  Checker(StorageFile& file, Cursor& cursor, CheckFindings& findings)
      : spec_(file.spec()), cursor_(cursor), findings_(findings) {}

  Status Run() {
    Status s = CountRecords();
    for (unsigned k = 0; s == RM_STATUS_SUCCESS && k < spec_.keys.size(); ++k) s = CheckIndex(k);
    return s;
  }

 private:
  // Decodes a stored record into record_; false (and a problem) if damaged.
  bool Decode(const Found& f) {
    if (!spec_.compressed()) {
      record_.assign(f.record, f.record + f.record_length);
    } else if (!DecodeStored(f.record, f.record_length, kMaxVariableRecordLength, &record_)) {
      findings_.DamagedRecord(f.id);
      return false;
    }
    const size_t length = record_.size();
    if (length < spec_.record_length) {
      findings_.ShortRecord(f.id, length);
      return false;
    }
    return true;
  }

  Status CountRecords() {
    Found f;
    RecordId from = 0;
    Status s;
    while ((s = cursor_.SeekRecord(nullptr, from, &f)) == RM_STATUS_SUCCESS) {
      ++records_;
      Decode(f);
      if (f.id == UINT64_MAX) return RM_STATUS_SUCCESS;
      from = f.id + 1;
    }
    return s == RM_STATUS_END_OF_FILE ? Status(RM_STATUS_SUCCESS) : s;
  }

  Status CheckIndex(unsigned k) {
    const KeySpec& key = spec_.keys[k];
    std::vector<uint8_t> previous(key.length, 0), expected(key.length);
    std::vector<uint8_t> current(key.length, 0);
    RecordId previous_id = 0;
    uint64_t entries = 0;
    Found f;
    Status s = cursor_.Seek(nullptr, k, Seek::kGreaterOrEqual, current.data(), 0, &f);
    // An entry whose record is missing is a finding, not the end of the walk.
    auto at_entry = [&] {
      return s == RM_STATUS_SUCCESS ||
             (s == RM_STATUS_IO_ERROR && f.key != nullptr && f.record == nullptr);
    };
    while (at_entry()) {
      RecordId id = f.id;
      std::memcpy(current.data(), f.key, key.length);
      int order = std::memcmp(current.data(), previous.data(), key.length);
      if (entries > 0) {
        if (order < 0 || (order == 0 && id <= previous_id))
          findings_.OutOfOrder(k, id);
        else if (order == 0 && !key.duplicates)
          findings_.DuplicateOfUniqueKey(k, id);
      }
      ++entries;
      Found r;
      Status rs = cursor_.SeekRecord(nullptr, id, &r);
      if (rs == RM_STATUS_SUCCESS && r.id == id) {
        if (Decode(r)) {
          BuildIndexKey(spec_, k, record_.data(), expected.data());
          if (std::memcmp(expected.data(), current.data(), key.length) != 0)
            findings_.OtherKey(k, id);
        }
      } else if (rs == RM_STATUS_SUCCESS || rs == RM_STATUS_END_OF_FILE) {
        findings_.MissingRecord(k, id);
      } else {
        return rs;
      }
      previous.swap(current);
      previous_id = id;
      f = Found{};
      s = cursor_.Seek(nullptr, k, Seek::kAfter, previous.data(), previous_id, &f);
    }
    if (s != RM_STATUS_END_OF_FILE) return s;
    if (entries != records_) findings_.EntryCount(k, entries, records_);
    return RM_STATUS_SUCCESS;
  }

  const FileSpec& spec_;
  Cursor& cursor_;
  CheckFindings& findings_;
  uint64_t records_ = 0;
  std::vector<uint8_t> record_;
};

void Write(char* report, size_t size, const std::string& text) {
  if (report == nullptr || size == 0) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(report, text.data(), n);
  report[n] = '\0';
}

Status CheckFile(const char* path, std::string* text) {
  ClearFailure();
  std::shared_ptr<StorageFile> file;
  OpenOptions options;
  options.read_only = true;
  Status s = BackendFor(path).Open(path, options, &file);
  if (s != RM_STATUS_SUCCESS) {
    *text = std::string("cannot open: ") + recmgr_status_text(s);
    if (!LastFailure().empty()) *text += ": " + LastFailure();
    return s;
  }
  Report report;
  bool done = false;
  s = file->CheckItself(&report, &done);
  if (s == RM_STATUS_SUCCESS && !done) {
    // One snapshot, as a backup reads: a consistent view that neither
    // waits for writers nor holds them off (a write transaction would wait
    // for the writer gate, which any reader of the file can read-lock).
    std::unique_ptr<Cursor> cursor;
    s = file->NewSnapshotCursor(&cursor);
    if (s != RM_STATUS_SUCCESS) return s;
    Checker checker(*file, *cursor, report);
    s = checker.Run();
    cursor->Release();
  }
  if (s != RM_STATUS_SUCCESS) {
    *text = report.text() + "check stopped: " + recmgr_status_text(s);
    return s;
  }
  if (report.problems() > 0) {
    *text = report.text() + std::to_string(report.problems()) + " problem(s) found";
    return RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
  }
  *text = "ok";
  return RM_STATUS_SUCCESS;
}

}  // namespace
}  // namespace recmgr

extern "C" RECMGR_API int16_t recmgr_check_file(const char* path, char* report,
                                                size_t report_size) {
  std::string text;
  int16_t s;
  try {
    if (path == nullptr || *path == '\0') {
      text = "no file name";
      s = RM_STATUS_INVALID_FILE_NAME;
    } else {
      s = recmgr::CheckFile(path, &text);
    }
  } catch (...) {
    text = "out of memory";
    s = RM_STATUS_IO_ERROR;
  }
  recmgr::Write(report, report_size, text);
  return s;
}

extern "C" RECMGR_API int16_t recmgr_storage_info(const char* path, RecmgrStorageInfo* info) {
  if (path == nullptr || *path == '\0') return RM_STATUS_INVALID_FILE_NAME;
  if (info == nullptr) return RM_STATUS_DATA_BUFFER_LENGTH;
  try {
    std::shared_ptr<recmgr::StorageFile> file;
    recmgr::OpenOptions options;
    options.read_only = true;
    int16_t s = recmgr::BackendFor(path).Open(path, options, &file);
    if (s != RM_STATUS_SUCCESS) return s;
    recmgr::StorageFigures f;
    s = file->Figures(&f);
    if (s != RM_STATUS_SUCCESS) return s;
    std::memset(info, 0, sizeof *info);
    info->file_bytes = f.stored_bytes;
    info->map_bytes = f.mapped_bytes;
    info->page_size = f.unit_bytes;
    info->used_pages = f.used_units;
    info->free_pages = f.free_units;
    info->records = f.records;
    info->readers = f.readers;
    info->max_readers = f.max_readers;
    info->full_sync = f.full_sync ? 1 : 0;
    return RM_STATUS_SUCCESS;
  } catch (...) {
    return RM_STATUS_IO_ERROR;
  }
}
