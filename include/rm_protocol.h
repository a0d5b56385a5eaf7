/*
 * rm_protocol.h - the numbers of the record manager's one call, BTRCALL:
 * operation codes, open and create modes, statuses and the flags of a
 * creation block; and the two rules by which key bytes compare (trailing
 * NULs, Shift-JIS lead bytes).  Every part that speaks to a record manager (the library,
 * recmgr, the tool, the tests and the benchmarks) takes them from here.
 *
 * Header only and C99: it declares no function with a symbol, so including
 * it adds no link dependency (lkup.dll includes it and still links only to
 * the vendor's requester).
 *
 * The numbers are frozen: stored files and callers rely on them.
 */
#ifndef RM_PROTOCOL_H
#define RM_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Operation codes. */
enum {
  RM_OP_OPEN = 0,
  RM_OP_CLOSE = 1,
  RM_OP_INSERT = 2,
  RM_OP_GET_EQUAL = 5,
  RM_OP_GET_NEXT = 6,
  RM_OP_GET_GREATER_OR_EQUAL = 9,
  RM_OP_CREATE = 14,
  RM_OP_STAT = 15,
  RM_OP_BEGIN_TRANSACTION = 19,
  RM_OP_END_TRANSACTION = 20,
  RM_OP_ABORT_TRANSACTION = 21,
  RM_OP_STOP = 25
};

/* Open modes (the key number of an open). */
enum {
  RM_OPEN_NORMAL = 0,
  RM_OPEN_READ_ONLY = -2,
  RM_OPEN_VERIFY = -3 /* normal, with full sync on every commit */
};

/* Create modes (the key number of a create). */
enum { RM_CREATE_REPLACE = 0, RM_CREATE_NO_REPLACE = -1 };

/* Statuses. */
enum {
  RM_STATUS_SUCCESS = 0,
  RM_STATUS_INVALID_OPERATION = 1,
  RM_STATUS_IO_ERROR = 2,
  RM_STATUS_FILE_NOT_OPEN = 3,
  RM_STATUS_KEY_NOT_FOUND = 4,
  RM_STATUS_DUPLICATE_KEY = 5,
  RM_STATUS_INVALID_KEY_NUMBER = 6,
  RM_STATUS_DIFFERENT_KEY_NUMBER = 7,
  RM_STATUS_INVALID_POSITIONING = 8,
  RM_STATUS_END_OF_FILE = 9,
  RM_STATUS_INVALID_FILE_NAME = 11,
  RM_STATUS_FILE_NOT_FOUND = 12,
  RM_STATUS_DISK_FULL = 18,
  RM_STATUS_INACTIVE = 20,
  RM_STATUS_KEY_BUFFER_TOO_SHORT = 21,
  RM_STATUS_DATA_BUFFER_LENGTH = 22,
  RM_STATUS_PAGE_SIZE_ERROR = 24,
  RM_STATUS_CREATE_IO_ERROR = 25,
  RM_STATUS_NUMBER_OF_KEYS = 26,
  RM_STATUS_INVALID_KEY_POSITION = 27,
  RM_STATUS_INVALID_RECORD_LENGTH = 28,
  RM_STATUS_INVALID_KEY_LENGTH = 29,
  RM_STATUS_NOT_A_RECORD_MANAGER_FILE = 30,
  RM_STATUS_TRANSACTION_ACTIVE = 37,
  RM_STATUS_NO_TRANSACTION = 39,
  RM_STATUS_ACCESS_DENIED = 46,
  RM_STATUS_KEY_TYPE_ERROR = 49,
  RM_STATUS_FILE_EXISTS = 59,
  RM_STATUS_FILE_IN_USE = 85,
  /* recmgr's own: the server took a commit whose answer was lost and
   * could not be asked in time whether it committed (recmgr_last_failure
   * says why); look before doing it again. */
  RM_STATUS_OUTCOME_UNKNOWN = 1000,
  /* recmgr's own: the process's address space has no room for the file's
   * memory map (ulimit -v, or many large files open at once), or a
   * transaction outgrew its map; nothing was changed. */
  RM_STATUS_NO_MAP_SPACE = 1001,
  /* recmgr's own: the file is one of a recmgr build of the other word
   * size (a 32-bit Windows build's file on 64-bit Linux, or the reverse),
   * whose layout this build cannot read; nothing was changed.  Its
   * records move across in the export format: "lkup dump --format
   * export" where it was made, "lkup load" here. */
  RM_STATUS_OTHER_WORD_SIZE = 1002
};

enum { RM_POSITION_BLOCK_SIZE = 128, RM_CLIENT_ID_SIZE = 16 };

/* The creation block (the data buffer of a create), little-endian: a
 * 16-byte file specification (record length, page size, number of keys,
 * 4 reserved bytes, file flags, ...), then one 16-byte specification per
 * key segment (position from 1, length, key flags, 4 reserved bytes, the
 * extended key type at byte 10, ...).  A key is one segment, or several
 * when every segment but its last carries RM_KEY_SEGMENTED. */
enum { RM_FILE_SPEC_SIZE = 16, RM_KEY_SEGMENT_SPEC_SIZE = 16 };

/* File flags. */
enum { RM_FILE_VARIABLE_LENGTH = 0x0001, RM_FILE_DATA_COMPRESSION = 0x0008 };

/* Key segment flags. */
enum {
  RM_KEY_DUPLICATES = 0x0001,
  RM_KEY_MODIFIABLE = 0x0002,
  RM_KEY_BINARY = 0x0004,
  RM_KEY_SEGMENTED = 0x0010,
  RM_KEY_EXTENDED_TYPE = 0x0100,
  RM_KEY_CASE_INSENSITIVE = 0x0400
};

/* Key types (the extended key type of a segment). */
enum { RM_KEY_TYPE_STRING = 0, RM_KEY_TYPE_UNSIGNED_BINARY = 14 };

/* Keys are NUL-padded and compare as if their trailing NULs were gone:
 * the length of the first `length` bytes at bytes without them.  Keys are
 * mostly padding, so it is skipped 32 bytes at a time, then eight. */
static inline size_t rm_trimmed_length(const void* bytes, size_t length) {
  const unsigned char* b = (const unsigned char*)bytes;
  uint64_t w, q[4];
  for (; length >= 32; length -= 32) {
    memcpy(q, b + length - 32, 32);
    if ((q[0] | q[1] | q[2] | q[3]) != 0) break;
  }
  for (; length >= 8; length -= 8) {
    memcpy(&w, b + length - 8, 8);
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    /* The word's last bytes are its high ones: its NULs are its leading
     * zero bits, eight a byte. */
    if (w != 0) return length - (size_t)(__builtin_clzll(w) / 8);
#else
    if (w != 0) break;
#endif
  }
  while (length > 0 && b[length - 1] == 0) --length;
  return length;
}

/* True for the first byte of a Shift-JIS (CP932) double-byte character.
 * A case-insensitive segment folds ASCII letters but never the byte after
 * such a lead byte, which may look like a letter. */
static inline int rm_is_sjis_lead_byte(unsigned char b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

#ifdef __cplusplus
}
#endif

#endif /* RM_PROTOCOL_H */
