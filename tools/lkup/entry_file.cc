#include "entry_file.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "file_diagnosis.h"
#include "recmgr.h"

namespace lkup_tool {

std::string last_failure_reason() {
  char reason[512];
  return recmgr_last_failure(reason, sizeof reason) > 0 ? std::string(reason) : std::string();
}

void report_status(const std::string& what, int status, const std::string& detail,
                   const std::string& reason) {
  // A reason that ends in the detail says the same system error of a file
  // of the record manager's own ("cannot make the temporary file ...:
  // Permission denied"): the detail, the tool's diagnosis, says it plainer.
  auto ends_in_detail = [&] {
    return !detail.empty() && reason.size() > detail.size() &&
           reason.compare(reason.size() - detail.size(), detail.size(), detail) == 0;
  };
  std::string why = detail;
  if (!reason.empty() && why.find(reason) == std::string::npos && !ends_in_detail())
    why += (why.empty() ? "" : ": ") + reason;
  std::fprintf(stderr, "lkup: %s failed, status %d: %s%s%s\n", what.c_str(), status,
               recmgr_status_text(static_cast<int16_t>(status)), why.empty() ? "" : ": ",
               why.c_str());
}

void report_file_status(const std::string& what, const std::string& path, int status,
                        const std::string& detail) {
  if (status == RM_STATUS_NOT_A_RECORD_MANAGER_FILE &&
      classify_refused_file(path) == RefusedFile::kDamaged) {
    // Where the damage is, as the record manager found it ("damaged at
    // page 7 (database "records"): ..."), read before any other call.
    char where[512];
    std::string found = !detail.empty()                                   ? detail
                        : recmgr_last_failure(where, sizeof where) > 0 ? where
                                                                        : "damaged";
    std::fprintf(stderr,
                 "lkup: %s failed, status %d: %s is %s; restore it from a backup, or save what "
                 "can still be read with lkup salvage\n",
                 what.c_str(), status, path.c_str(), found.c_str());
    return;
  }
  report_status(what, status, detail);
}

EntryFile::EntryFile(const std::string& path) : path_(path) {
  open_status_ = LKUP_Open(path_.c_str(), &block_);
  open_ = open_status_ == 0;
}

EntryFile::~EntryFile() { close(); }

int EntryFile::close() {
  if (!open_) return 0;
  open_ = false;
  return LKUP_Close(&block_);
}

int EntryFile::transaction(int operation) {
  uint32_t length = 0;
  char key[KEY_BUFFER_SIZE] = {};
  return BTRCALL(static_cast<uint16_t>(operation), &block_, nullptr, &length, key,
                 static_cast<uint8_t>(255), 0);
}

int EntryFile::begin_transaction() { return transaction(RM_OP_BEGIN_TRANSACTION); }
int EntryFile::end_transaction() { return transaction(RM_OP_END_TRANSACTION); }
int EntryFile::abort_transaction() { return transaction(RM_OP_ABORT_TRANSACTION); }

int EntryFile::stat(void* buffer, unsigned size) {
  uint32_t length = size;
  char key[KEY_BUFFER_SIZE] = {};
  return BTRCALL(RM_OP_STAT, &block_, buffer, &length, key, static_cast<uint8_t>(255), 0);
}

int EntryFile::read(int operation, int key_number, std::string_view key, std::string& record) {
  // Room for any record the record manager may hold, not only those the
  // lookups can read, so that a dump never cuts one short.
  static thread_local std::vector<char> data(65536);
  char key_buffer[KEY_BUFFER_SIZE] = {};
  std::memcpy(key_buffer, key.data(),
              key.size() < KEY_BUFFER_SIZE ? key.size() : KEY_BUFFER_SIZE - 1);
  uint32_t length = static_cast<uint32_t>(data.size());
  int status = BTRCALL(static_cast<uint16_t>(operation), &block_, data.data(), &length, key_buffer,
                       static_cast<uint8_t>(255), static_cast<int8_t>(key_number));
  if (status == 0) record.assign(data.data(), length <= data.size() ? length : data.size());
  return status;
}

}  // namespace lkup_tool
