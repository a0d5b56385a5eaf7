/*
 * lkup.h - the entry-file library: sixteen functions over one kind of
 * indexed file, kept by a record manager reached through BTRCALL.
 *
 * Conventions that hold for every function below:
 *  - Every argument is one machine word and every result a signed 32-bit
 *    integer.  On 32-bit Windows the functions are stdcall and exported by
 *    plain name with ordinals 1 to 16 (lkup.def); elsewhere they use the
 *    platform's default convention.
 *  - The caller owns every position block, data buffer and string it passes.
 *    The library keeps no state between calls; what links one call to the
 *    next is the caller's position block, which the record manager updates.
 *  - Strings are NUL-terminated bytes in the system code page (CP932 for the
 *    entry file's texts).  The library writes its lines to standard output
 *    in Shift-JIS, one formatted write per line.
 *  - Nothing is thrown and nothing ends the process: failures come back as
 *    record-manager statuses, or as LOOKUP_FAILURE from the lookups.
 *  - Lines go to the process's standard output (stdout) with one printf
 *    call each, so lines from several threads never interleave within a
 *    line; on Linux a line ends in a line feed only.  Lines still buffered
 *    when the library is unloaded are written then.
 *  - Null pointers: the library never dereferences one itself.  A null
 *    key, code or key part is refused like over-long input (status 21, see
 *    the lookups); any other null pointer is handed to the record manager,
 *    which answers with its own status; a null file name or title prints
 *    as "".
 *  - Threads: the library takes no lock and keeps no static state; calls on
 *    different position blocks may run on different threads as far as the
 *    record manager allows.
 *
 * Usable from C (C99 and later) and C++.  Build with
 * `pkg-config --cflags --libs lkup` (which brings recmgr's, for a program
 * that calls BTRCALL itself, as LKUP_Info's caller does), or CMake's
 * find_package(lkup) with lkup::lkup (and recmgr::recmgr for BTRCALL).
 * Each function has its manual page: man 3 LKUP_Find1_first.
 */
#ifndef LKUP_H
#define LKUP_H

#include <stdint.h>

/* The version of this header (the library's is its soname, liblkup.so.1,
 * and its package's version). */
#define LKUP_VERSION_MAJOR 1
#define LKUP_VERSION_MINOR 0
#define LKUP_VERSION_PATCH 0
#define LKUP_VERSION "1.0.0"
/* MAJOR * 10000 + MINOR * 100 + PATCH: 10000 for 1.0.0. */
#define LKUP_VERSION_NUMBER \
  (LKUP_VERSION_MAJOR * 10000 + LKUP_VERSION_MINOR * 100 + LKUP_VERSION_PATCH)

#if defined(_WIN32) && !defined(_WIN64)
#define LKUP_CALL __stdcall
#else
#define LKUP_CALL
#endif

/* Windows exports come from lkup.def alone: marking the functions
 * dllexport as well would export each one twice. */
#if defined(_WIN32)
#define LKUP_API
#elif defined(LKUP_BUILDING) && defined(__GNUC__)
#define LKUP_API __attribute__((visibility("default")))
#else
#define LKUP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The record manager's handle and cursor for one open file: 128 opaque
 * bytes, kept by the caller from LKUP_Open to LKUP_Close. */
enum { POSITION_BLOCK_SIZE = 128 };
typedef struct PositionBlock {
  unsigned char bytes[POSITION_BLOCK_SIZE];
} PositionBlock;

/* A record-manager status: 0 success, 4 no record has the key value, any
 * other value a failure.  Sign-extended to 32 bits at this boundary. */
typedef int16_t RecordManagerStatus;

enum {
  KEY_BUFFER_SIZE = 300,   /* key work buffer of every lookup: a size, not
                              the key length BTRCALL takes (255 at most) */
  READ_DATA_LENGTH = 3925, /* data length offered on every read: the
                              longest record a lookup can read */
  FILE_CREATE_SPEC_SIZE = 448,
  ENTRY_STAT_SIZE = 80     /* an entry file's statistics block: file
                              specification, 3 key segments, the zero one */
};

/* Layout of an entry record (offsets from byte 0). */
enum {
  ENTRY_KEY_LENGTH = 201,  /* bytes 0..200: the entry text, key 0 */
  ENTRY_KIND_OFFSET = 201, /* the one-byte kind code */
  ENTRY_KEY1_LENGTH = 9,   /* key 1: bytes 201..209 */
  ENTRY_KEY2_LENGTH = 10,  /* key 2: bytes 201..210 */
  ENTRY_FIXED_LENGTH = 215 /* fixed part; a variable part may follow */
};

/* Result of a lookup. */
typedef int32_t LookupResult;
enum {
  LOOKUP_MATCH = 1,   /* a record was reached and every filter accepts it */
  LOOKUP_MISS = 0,    /* no record (status 4, where it counts as a miss),
                         or a filter rejected the record reached */
  LOOKUP_FAILURE = -1 /* any other record-manager status */
};

/* --- Entry file: create, open, close, insert, stop ---------------------- */

/* Makes a new, empty entry file (215-byte fixed part, 4096-byte pages,
 * variable-length compressed records, three string keys that allow
 * duplicates), replacing any file of that name, and writes one line:
 * "<name> created successfully." or "Error creating <name>. status = <n>".
 * Returns the status of the create call: 0 on success.  (Returning the
 * status, rather than always 0, keeps a failed creation from passing for a
 * success.)  Leaves no file open.  The creation block is built afresh in
 * each call, so creations on several threads do not disturb each other.
 * A null file_name is handed to the record manager and printed as "". */
LKUP_API int32_t LKUP_CALL LKUP_Create(const char* file_name);

/* Opens file_name on the caller's block (note: block second), as a normal
 * open with no owner name.  Returns the record manager's status unchanged:
 * 0, or e.g. 12 for a missing file; never -1. */
LKUP_API int32_t LKUP_CALL LKUP_Open(const char* file_name, PositionBlock* block);

/* Closes the file open on block.  Returns 0, or the record manager's
 * status (e.g. for a block that is not open). */
LKUP_API int32_t LKUP_CALL LKUP_Close(PositionBlock* block);

/* Stores record_length bytes of record unchanged, neither checking nor
 * completing the entry layout; only the low 16 bits of record_length are
 * used.  Returns 0 or the record manager's status.  A record longer than
 * READ_DATA_LENGTH (3925) bytes is stored too, but no lookup can read it:
 * each lookup that reaches it fails with status 22 (data buffer too short);
 * only BTRCALL with a larger data buffer reads it. */
LKUP_API int32_t LKUP_CALL LKUP_Insert(PositionBlock* block, const void* record,
                                       uint32_t record_length);

/* Ends the application's use of the record manager.  Returns 0 or the
 * record manager's status. */
LKUP_API int32_t LKUP_CALL LKUP_Stop(void);

/* --- Statistics report --------------------------------------------------- */

/* Prints under title the statistics block that the record manager's stat
 * operation filled (file specification, then 16-byte key segments ending
 * at a segment whose position is 0): a title line, two lines of file values
 * and one line per key segment, 16-bit fields sign-extended.  The buffer
 * must hold that zero position word after the last segment; the library
 * reads on until it meets it.  A null stat_buffer prints nothing.  Makes no
 * record-manager call.  Always returns 0.
 *
 * The caller fills the buffer with the stat operation (RM_OP_STAT, 15, of
 * rm_protocol.h) on a block that LKUP_Open opened, through BTRCALL
 * (recmgr.h; pkg-config lkup links it).  An entry file's block is
 * ENTRY_STAT_SIZE (80) bytes; a smaller buffer gives status 22:
 *
 *   unsigned char stat[ENTRY_STAT_SIZE];
 *   uint32_t length = sizeof stat;
 *   char key[255];
 *   if (BTRCALL(RM_OP_STAT, &block, stat, &length, key, sizeof key, 0) == 0)
 *     LKUP_Info("words.dat", stat);
 */
LKUP_API int32_t LKUP_CALL LKUP_Info(const char* title, const void* stat_buffer);

/* --- Lookups --------------------------------------------------------------
 * Each lookup but LKUP_Find2_next makes one read of READ_DATA_LENGTH bytes
 * on block and returns LOOKUP_MATCH (1) when a record was reached and every
 * filter of the function accepts it, LOOKUP_MISS (0) when a filter rejects
 * it or, where the function says so, on status 4, and LOOKUP_FAILURE (-1)
 * on any other status.  The error lines, written in Shift-JIS, are the
 * Find1 line "*** 検索１　ERROR rc=[%d]***", the Find3 line
 * "*** 検索３　ERROR rc=[%d]***" and the Find6 line
 * "*** 検索６　ERROR rc=[%d]***", each with the status.
 * data_buffer must hold READ_DATA_LENGTH bytes; after a read with status 0
 * it holds the record reached, whether or not the filters accept it, and
 * the block stands on that record.  Filters: the key read back begins with
 * key (case-sensitively, although key 0 itself ignores case); byte 201 of
 * the record equals code[0] (an empty code matches only a zero byte).
 * A key (or joined key parts plus "0") longer than KEY_BUFFER_SIZE - 1
 * bytes, or a null key, code or key part, is refused without a
 * record-manager call, as status 21: the error line with rc=[21], where
 * the function has one, and LOOKUP_FAILURE.
 *
 * A walk, and how it ends.  The return values do not tell the end of a walk
 * from a failure: LOOKUP_FAILURE comes both for status 9 (end of file) or
 * 4 (no such key) and for a real failure, and LOOKUP_MISS both for a record
 * of another kind (go on) and for one past the prefix (stop).  So:
 *  - after LOOKUP_FAILURE, recmgr_last_status() (recmgr.h) is the status of
 *    the lookup's read: RM_STATUS_END_OF_FILE or RM_STATUS_KEY_NOT_FOUND is
 *    the end, any other a failure (22: a record longer than
 *    READ_DATA_LENGTH).  Over another record manager, repeat the read with
 *    BTRCALL to learn its status;
 *  - after a read with status 0 the buffer holds the record reached: the
 *    walk is over once its text (bytes 0..200) no longer begins with key
 *    ignoring letter case, since key 0 ignores it;
 *  - LKUP_Find3_first and LKUP_Find3_next answer LOOKUP_MISS for status 4,
 *    with the buffer as it was: recmgr_last_status() is then 4.
 * The walk over every entry whose text begins with "ABD", of kind 'V':
 *
 *   LookupResult r = LKUP_Find1_first(&block, key, "V", data);
 *   for (;; r = LKUP_Find1_next(&block, key, "V", data)) {
 *     if (r == LOOKUP_FAILURE) {
 *       int16_t status = recmgr_last_status();
 *       if (status == RM_STATUS_END_OF_FILE || status == RM_STATUS_KEY_NOT_FOUND) break;
 *       return status;                              // a failure
 *     }
 *     if (!begins_ignoring_case(data, key)) break;  // past the prefix
 *     if (r == LOOKUP_MATCH) use(data);             // LOOKUP_MISS: another kind
 *   }
 *
 * begins_ignoring_case() is the caller's: a byte compare that folds ASCII
 * letters except the second byte of a double-byte character
 * (rm_is_sjis_lead_byte() in rm_protocol.h), as key 0 orders; the
 * installed example program (lkup-example.c) has one.
 * LKUP_Find1_first writes its error line at the end of the file too; a
 * program that shows standard output to its user may send it elsewhere. */

/* Key 0 greater-or-equal key; accepts a record whose text begins with key
 * (case-sensitive) and whose kind byte equals code[0].  Any non-zero
 * status, 4 included, is a failure and writes an error line. */
LKUP_API LookupResult LKUP_CALL LKUP_Find1_first(PositionBlock* block, const char* key,
                                                 const char* code, void* data_buffer);
/* The next record along key 0, same filters; status 4 is a failure, and
 * failures write no line. */
LKUP_API LookupResult LKUP_CALL LKUP_Find1_next(PositionBlock* block, const char* key,
                                                const char* code, void* data_buffer);
/* The next record along key 0 (get next, continuing from wherever block
 * stands) into a zeroed buffer of its own, same filters; status 4 is a
 * failure and writes the Find1 error line. */
LKUP_API LookupResult LKUP_CALL LKUP_Find2_first(PositionBlock* block, const char* key,
                                                 const char* code);
/* Reads none of its three words, calls nothing, returns 0. */
LKUP_API LookupResult LKUP_CALL LKUP_Find2_next(const void* unused1, const void* unused2,
                                                const void* unused3);
/* Key 0 equal to key, prefix and kind filters; status 4 is a miss, other
 * failures write the Find3 error line. */
LKUP_API LookupResult LKUP_CALL LKUP_Find3_first(PositionBlock* block, const char* key,
                                                 const char* code, void* data_buffer);
/* The next record along key 0, accepted when its text is exactly key and
 * its kind matches; status 4 is a miss, other failures write the Find3
 * error line. */
LKUP_API LookupResult LKUP_CALL LKUP_Find3_next(PositionBlock* block, const char* key,
                                                const char* code, void* data_buffer);
/* Key 1 equal to part1 part2 "0"; no filter: status 0 gives 1.  Status 4
 * is a miss, other failures write the Find3 error line. */
LKUP_API LookupResult LKUP_CALL LKUP_Find4(PositionBlock* block, const char* key_part1,
                                           const char* key_part2, void* data_buffer);
/* Key 0 greater-or-equal key into a buffer of its own, prefix and kind
 * filters; any non-zero status is a failure and writes the Find1 line. */
LKUP_API LookupResult LKUP_CALL LKUP_Find5(PositionBlock* block, const char* key, const char* code);
/* Key 2 equal to part1 part2 part3 "0", accepted when the key read back is
 * the key built.  Every read with status 0 writes a trace line showing the
 * built key and the key read back.  Status 4 is a miss, other failures
 * write the Find6 error line. */
LKUP_API LookupResult LKUP_CALL LKUP_Find6_first(PositionBlock* block, const char* key_part1,
                                                 const char* key_part2, const char* key_part3,
                                                 void* data_buffer);
/* The next record along key 2, accepted when its key 2 is the key built;
 * trace line, status 4 and failures as LKUP_Find6_first. */
LKUP_API LookupResult LKUP_CALL LKUP_Find6_next(PositionBlock* block, const char* key_part1,
                                                const char* key_part2, const char* key_part3,
                                                void* data_buffer);

#ifdef __cplusplus
}
#endif

#endif /* LKUP_H */
