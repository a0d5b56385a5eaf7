// salvage.cc - the records of a damaged file that can still be read
// safely, for recmgr_salvage_file.
//
// The file is not opened through LMDB, which trusts every page: it is
// mapped read-only and walked page by page with the page checks, passing
// over each page that fails them (page_check.h).  The creation block is
// read the same way from the database that keeps it, so that compressed records
// can be decoded and short ones told.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "failure.h"
#include "file_spec.h"
#include "lmdb/environment.h"
#include "lmdb/layout.h"
#include "lmdb/page_check.h"
#include "platform/files.h"
#include "record_codec.h"
#include "recmgr.h"

namespace recmgr {
namespace {

Status StatusOfOpen(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return RM_STATUS_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return RM_STATUS_ACCESS_DENIED;
    default:
      return RM_STATUS_IO_ERROR;
  }
}

Status Salvage(const char* path, RecmgrRecordVisit visit, void* context,
               RecmgrSalvageCounts* counts) {
  // A server keeps its own tables whole; there is nothing to walk here.
  if (std::strncmp(path, "postgresql:", 11) == 0) return RM_STATUS_INVALID_OPERATION;
  platform::NameKind kind;
  platform::FileIdentity identity;
  int err = platform::LookUpName(path, true, &kind, &identity);
  if (err != 0) return StatusOfOpen(err);
  if (kind != platform::NameKind::kFile) {
    NoteFailure((std::string(path) + platform::NotAFileText(kind)).c_str());
    return kind == platform::NameKind::kDirectory ? RM_STATUS_INVALID_FILE_NAME
                                                  : RM_STATUS_IO_ERROR;
  }
  platform::FileHandle fd = platform::kNoFile;
  err = platform::OpenExisting(path, false, &fd, true);
  if (err != 0) return StatusOfOpen(err);
  uint64_t file_size = 0;
  if (!platform::FileSize(fd, &file_size) || file_size > SIZE_MAX) {
    platform::CloseFile(fd);
    return RM_STATUS_IO_ERROR;
  }
  const size_t size = size_t(file_size);
  if (size == 0) {
    platform::CloseFile(fd);
    return RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
  }
  platform::MappedView map;
  err = platform::MapForReading(fd, size, &map);
  platform::CloseFile(fd);
  if (err != 0) return RM_STATUS_IO_ERROR;
  const uint8_t* image = map.data;
  // A file of the other word size is whole, not damaged: nothing to salvage.
  if (CheckLmdbHead(image, size) == RM_STATUS_OTHER_WORD_SIZE) {
    platform::Unmap(&map);
    return RM_STATUS_OTHER_WORD_SIZE;
  }

  std::vector<uint8_t> block;
  SalvageCounts spec_counts;
  const bool spec_found = SalvageLmdbImage(
      image, size, kSpecDb,
      [&](const uint8_t* key, size_t key_size, const uint8_t* data, size_t data_size) {
        if (key_size == std::strlen(kSpecKey) && std::memcmp(key, kSpecKey, key_size) == 0)
          block.assign(data, data + data_size);
      },
      &spec_counts);
  FileSpec spec;
  if (!spec_found || block.empty() ||
      FileSpec::Parse(block.data(), block.size(), &spec) != RM_STATUS_SUCCESS) {
    platform::Unmap(&map);
    return RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
  }

  std::vector<uint8_t> decoded;
  bool stopped = false;
  SalvageCounts record_counts;
  const bool records_found = SalvageLmdbImage(
      image, size, kRecordsDb,
      [&](const uint8_t* /*id*/, size_t key_size, const uint8_t* data, size_t data_size) {
        if (stopped) return;
        const uint8_t* record = data;
        size_t length = data_size;
        bool whole = key_size == 8;
        if (whole && spec.compressed()) {
          whole = DecodedLength(data, data_size, &length) && length <= kMaxVariableRecordLength;
          if (whole) {
            decoded.resize(length);
            whole = DecodeRecord(data, data_size, decoded.data(), length);
            record = decoded.data();
          }
        }
        if (!whole || length < spec.record_length || length > UINT32_MAX) {
          ++counts->damaged_records;
          return;
        }
        ++counts->records;
        stopped = visit(context, record, uint32_t(length)) != 0;
      },
      &record_counts);
  platform::Unmap(&map);
  if (!records_found) return RM_STATUS_NOT_A_RECORD_MANAGER_FILE;
  counts->damaged_records += record_counts.skipped_entries;
  counts->skipped_pages = record_counts.skipped_pages;
  return RM_STATUS_SUCCESS;
}

}  // namespace
}  // namespace recmgr

extern "C" RECMGR_API int16_t recmgr_salvage_file(const char* path, RecmgrRecordVisit visit,
                                                  void* context, RecmgrSalvageCounts* counts) {
  if (path == nullptr || *path == '\0') return RM_STATUS_INVALID_FILE_NAME;
  if (visit == nullptr || counts == nullptr) return RM_STATUS_INVALID_OPERATION;
  std::memset(counts, 0, sizeof *counts);
  try {
    return recmgr::Salvage(path, visit, context, counts);
  } catch (...) {
    return RM_STATUS_IO_ERROR;
  }
}
