#include "entry_file/create_spec.h"

#include "rm_protocol.h"

namespace lkup {
namespace {

constexpr uint16_t kRecordLength = ENTRY_FIXED_LENGTH;  // 215
constexpr uint16_t kPageSize = 4096;
constexpr uint16_t kIndexCount = 3;
constexpr uint16_t kFileFlags = RM_FILE_VARIABLE_LENGTH | RM_FILE_DATA_COMPRESSION;
constexpr uint16_t kKey0Flags = RM_KEY_DUPLICATES | RM_KEY_EXTENDED_TYPE | RM_KEY_CASE_INSENSITIVE;
constexpr uint16_t kKindKeyFlags = RM_KEY_DUPLICATES | RM_KEY_EXTENDED_TYPE;
constexpr unsigned char kStringType = RM_KEY_TYPE_STRING;

constexpr unsigned char lo(uint16_t v) { return v & 0xFF; }
constexpr unsigned char hi(uint16_t v) { return v >> 8; }

}  // namespace

// A constant: each creation copies it into its own frame, so that two
// creations on two threads never see each other's block.
const FileCreateSpec kEntryFileCreateSpec = {{
    // File specification: record length, page size, index count, 4 reserved
    // bytes, file flags, duplicate pointers, reserved, pre-allocated pages.
    lo(kRecordLength), hi(kRecordLength), lo(kPageSize), hi(kPageSize), lo(kIndexCount),
    hi(kIndexCount), 0, 0, 0, 0, lo(kFileFlags), hi(kFileFlags), 0, 0, 0, 0,
    // Key 0: the entry text, bytes 1..201, case ignored.
    1, 0, ENTRY_KEY_LENGTH, 0, lo(kKey0Flags), hi(kKey0Flags), 0, 0, 0, 0, kStringType, 0, 0, 0, 0,
    0,
    // Key 1: kind code and the 8 bytes after it, bytes 202..210.
    ENTRY_KIND_OFFSET + 1, 0, ENTRY_KEY1_LENGTH, 0, lo(kKindKeyFlags), hi(kKindKeyFlags), 0, 0, 0,
    0, kStringType, 0, 0, 0, 0, 0,
    // Key 2: kind code and the 9 bytes after it, bytes 202..211.
    ENTRY_KIND_OFFSET + 1, 0, ENTRY_KEY2_LENGTH, 0, lo(kKindKeyFlags), hi(kKindKeyFlags), 0, 0, 0,
    0, kStringType, 0, 0, 0, 0, 0,
    // Bytes 64..447 stay zero.
}};

}  // namespace lkup
