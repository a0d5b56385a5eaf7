#include "entry_file/create_spec.h"

namespace lkup {
namespace {

constexpr uint16_t kRecordLength = ENTRY_FIXED_LENGTH;  // 215
constexpr uint16_t kPageSize = 4096;
constexpr uint16_t kIndexCount = 3;
constexpr uint16_t kVariableLength = 0x0001;
constexpr uint16_t kCompression = 0x0008;

constexpr uint16_t kDuplicates = 0x0001;
constexpr uint16_t kExtendedType = 0x0100;
constexpr uint16_t kIgnoreCase = 0x0400;
constexpr unsigned char kStringType = 0;

constexpr unsigned char lo(uint16_t v) { return v & 0xFF; }
constexpr unsigned char hi(uint16_t v) { return v >> 8; }

}  // namespace

// A constant: each creation copies it into its own frame, so that two
// creations on two threads never see each other's block.
const FileCreateSpec kEntryFileCreateSpec = {{
    // File specification: record length, page size, index count, 4 reserved
    // bytes, file flags, duplicate pointers, reserved, pre-allocated pages.
    lo(kRecordLength), hi(kRecordLength), lo(kPageSize), hi(kPageSize),
    lo(kIndexCount), hi(kIndexCount), 0, 0, 0, 0,
    lo(kVariableLength | kCompression), hi(kVariableLength | kCompression),
    0, 0, 0, 0,
    // Key 0: the entry text, bytes 1..201, case ignored.
    1, 0, ENTRY_KEY_LENGTH, 0,
    lo(kDuplicates | kExtendedType | kIgnoreCase),
    hi(kDuplicates | kExtendedType | kIgnoreCase), 0, 0, 0, 0, kStringType,
    0, 0, 0, 0, 0,
    // Key 1: kind code and the 8 bytes after it, bytes 202..210.
    ENTRY_KIND_OFFSET + 1, 0, ENTRY_KEY1_LENGTH, 0,
    lo(kDuplicates | kExtendedType), hi(kDuplicates | kExtendedType), 0, 0,
    0, 0, kStringType, 0, 0, 0, 0, 0,
    // Key 2: kind code and the 9 bytes after it, bytes 202..211.
    ENTRY_KIND_OFFSET + 1, 0, ENTRY_KEY2_LENGTH, 0,
    lo(kDuplicates | kExtendedType), hi(kDuplicates | kExtendedType), 0, 0,
    0, 0, kStringType, 0, 0, 0, 0, 0,
    // Bytes 64..447 stay zero.
}};

}  // namespace lkup
