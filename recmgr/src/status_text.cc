// status_text.cc - the meaning of every status, in one table.
#include <cstddef>

#include "recmgr.h"

namespace {

// Turns a status number into a short English phrase by a linear search through a constant table of
// pairs. The phrases are string literals, so the pointer handed out stays good while the library
// is loaded and is not the caller's to free.
struct StatusText {
  int16_t status;
  const char* text;
};

// Rows are found by their status and not by their place, so the order is free and gaps in the
// numbering need no filler. If a status were listed twice, the first row would win.
constexpr StatusText kTexts[] = {
    {RM_STATUS_SUCCESS, "success"},
    {RM_STATUS_INVALID_OPERATION, "invalid operation"},
    {RM_STATUS_IO_ERROR, "I/O error"},
    {RM_STATUS_FILE_NOT_OPEN, "file not open"},
    {RM_STATUS_KEY_NOT_FOUND, "key value not found"},
    {RM_STATUS_DUPLICATE_KEY, "duplicate key value"},
    {RM_STATUS_INVALID_KEY_NUMBER, "invalid key number"},
    {RM_STATUS_DIFFERENT_KEY_NUMBER, "different key number"},
    {RM_STATUS_INVALID_POSITIONING, "invalid positioning"},
    {RM_STATUS_END_OF_FILE, "end of file"},
    {RM_STATUS_INVALID_FILE_NAME, "invalid file name"},
    {RM_STATUS_FILE_NOT_FOUND, "file not found"},
    {RM_STATUS_DISK_FULL, "disk full"},
    {RM_STATUS_INACTIVE, "record manager inactive"},
    {RM_STATUS_KEY_BUFFER_TOO_SHORT, "key buffer too short"},
    {RM_STATUS_DATA_BUFFER_LENGTH, "data buffer length"},
    {RM_STATUS_PAGE_SIZE_ERROR, "page size error"},
    {RM_STATUS_CREATE_IO_ERROR, "create I/O error"},
    {RM_STATUS_NUMBER_OF_KEYS, "number of keys"},
    {RM_STATUS_INVALID_KEY_POSITION, "invalid key position"},
    {RM_STATUS_INVALID_RECORD_LENGTH, "invalid record length"},
    {RM_STATUS_INVALID_KEY_LENGTH, "invalid key length"},
    {RM_STATUS_NOT_A_RECORD_MANAGER_FILE, "not a record manager file"},
    {RM_STATUS_TRANSACTION_ACTIVE, "transaction already active"},
    {RM_STATUS_NO_TRANSACTION, "no transaction to end or abort"},
    {RM_STATUS_ACCESS_DENIED, "access denied"},
    {RM_STATUS_KEY_TYPE_ERROR, "key type error"},
    {RM_STATUS_FILE_EXISTS, "file already exists"},
    {RM_STATUS_FILE_IN_USE, "file in use"},
    {RM_STATUS_OUTCOME_UNKNOWN, "outcome of the commit unknown"},
    {RM_STATUS_NO_MAP_SPACE, "no address space for the file's map"},
    {RM_STATUS_OTHER_WORD_SIZE, "a file of a build of the other word size (32 or 64 bits)"},
};

}  // namespace

// A number without a row gets the fallback phrase instead of null, so the result can be printed
// unchecked. The search reads constant data alone and needs no lock.
extern "C" RECMGR_API const char* recmgr_status_text(int16_t status) {
  for (const StatusText& t : kTexts)
    if (t.status == status) return t.text;
  return "unknown status";
}
