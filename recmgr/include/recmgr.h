/*
 * recmgr.h - a record manager that answers BTRCALL on platforms without the
 * vendor's requester.  A file named by a path is kept in one LMDB
 * environment in a single file at that path; a file named
 * "postgresql:NAME" is kept in a PostgreSQL database.
 *
 * Conventions:
 *  - BTRCALL is the one entry point for file work.  Every input comes from
 *    the caller and is checked: null pointers, garbage position blocks, bad
 *    lengths and unknown operations each give a status, never a crash.
 *  - The client of BTRCALL is the calling process; the client of BTRCALLID
 *    is its 16-byte client identifier.
 *  - Calls on different position blocks may come from different threads.
 *  - Environment: RECMGR_SYNC=full flushes every commit completely (an
 *    insert that returned 0 survives a power loss); RECMGR_MAP_SIZE (bytes)
 *    caps the memory map of every file (a transaction that needs more gives
 *    1001 and changes nothing).  doc/storage.md has the details.
 *  - A lock another process or thread holds is waited for at most 5
 *    seconds, then the call gives 85 (recmgr_set_lock_wait changes the
 *    bound for the calling thread).
 *
 * The operation codes, statuses and creation-block flags are in
 * rm_protocol.h, which this header includes.
 */
#ifndef RECMGR_H
#define RECMGR_H

#include <stddef.h>
#include <stdint.h>

#include "rm_protocol.h" /* operation codes, statuses, flags */

/* The version of this header; recmgr_version() gives the library's. */
#define RECMGR_VERSION_MAJOR 1
#define RECMGR_VERSION_MINOR 0
#define RECMGR_VERSION_PATCH 0
#define RECMGR_VERSION "1.0.0"
/* MAJOR * 10000 + MINOR * 100 + PATCH: 10000 for 1.0.0. */
#define RECMGR_VERSION_NUMBER \
  (RECMGR_VERSION_MAJOR * 10000 + RECMGR_VERSION_MINOR * 100 + RECMGR_VERSION_PATCH)

#if defined(RECMGR_BUILDING) && defined(__GNUC__)
#define RECMGR_API __attribute__((visibility("default")))
#else
#define RECMGR_API
#endif

/* The requester's three calls are stdcall on 32-bit Windows, as the
 * programs written for the requester call them. */
#if defined(_WIN32) && !defined(_WIN64)
#define RECMGR_CALL __stdcall
#else
#define RECMGR_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The record manager's one call.  key_length is the size of key_buffer in
 * 8 bits: pass the buffer's size, or 255 (the longest key) for a larger
 * buffer such as lkup.h's KEY_BUFFER_SIZE (300), which is a buffer size and
 * not a length.  key_number selects the key, or the mode of open and
 * create.  data_length gives the data buffer's size and comes back as the
 * bytes placed there. */
RECMGR_API int16_t RECMGR_CALL BTRCALL(uint16_t operation, void* position_block, void* data_buffer,
                                       uint32_t* data_length, void* key_buffer, uint8_t key_length,
                                       int8_t key_number);

/* BTRCALL on behalf of the client named by the 16 bytes at client_id. */
RECMGR_API int16_t RECMGR_CALL BTRCALLID(uint16_t operation, void* position_block,
                                         void* data_buffer, uint32_t* data_length, void* key_buffer,
                                         uint8_t key_length, int8_t key_number, void* client_id);

/* Start-up hook of the requester interface; recmgr needs none: returns 0. */
RECMGR_API int16_t RECMGR_CALL WBRQSHELLINIT(void* init_string);

/* A short English meaning of a status ("key value not found"); never null. */
RECMGR_API const char* recmgr_status_text(int16_t status);

/* Consistency check of the file at path: every index entry names a record
 * that exists, every record is in every index under its key, and the counts
 * agree.  Returns 0 when consistent, 30 with a description in report when
 * not, or the status that kept the file from being read.  report (may be
 * null) receives a NUL-terminated text, cut to report_size bytes. */
RECMGR_API int16_t recmgr_check_file(const char* path, char* report, size_t report_size);

/* What a person wants to know about a file's storage. */
typedef struct RecmgrStorageInfo {
  uint64_t file_bytes;  /* what the file takes where it is kept */
  uint64_t map_bytes;   /* a local file: the memory map of this process
                           (0 for a file kept in PostgreSQL) */
  uint64_t page_size;   /* the store's page size */
  uint64_t used_pages;  /* pages the file takes */
  uint64_t free_pages;  /* pages it holds but does not use (0 where the
                           store reuses them itself) */
  uint64_t records;     /* records in the file */
  uint32_t readers;     /* readers now: reader slots in use, or sessions
                           on the file's server */
  uint32_t max_readers; /* at most: reader slots, or the server's
                           connection limit */
  int32_t full_sync;    /* 1: every commit is flushed whole (survives a
                           power loss) */
} RecmgrStorageInfo;

/* Fills info for the file at path, without changing the file.  Returns 0,
 * or the status that kept the file from being read. */
RECMGR_API int16_t recmgr_storage_info(const char* path, RecmgrStorageInfo* info);

/* How this process's first open of a local file found its walk note: a
 * note of the version whose pages a process of this user has walked, which
 * lets later opens skip the walk (doc/storage.md, "Damage"). */
enum {
  RECMGR_WALK_NOTED = 0,              /* noted: the open did not walk the pages again */
  RECMGR_WALK_NOT_NOTED = 1,          /* not noted: the open walked them, and noted them */
  RECMGR_WALK_NOTES_UNUSED = 2,       /* never on this file system (file_system names it):
                                         a write through a map may leave the file's change
                                         time as it was, so every first open walks */
  RECMGR_WALK_NO_BIRTH_TIME = 3,      /* the file system keeps no birth time: every first
                                         open walks */
  RECMGR_WALK_NO_NOTES_DIRECTORY = 4  /* no notes directory of this user's own can be used
                                         (RECMGR_RUNTIME_DIR, $XDG_RUNTIME_DIR/recmgr,
                                         /tmp/recmgr-UID): every first open walks */
};

/* Who holds a local file now, as its locks tell (doc/storage.md, "Locks"). */
typedef struct RecmgrFileUsers {
  int32_t reader_without_write; /* 1: a reader without write access is inside a call
                                   (a lookup, a dump) now; between its calls such a
                                   reader holds nothing, so an idle one is not seen */
  int32_t reader_pid;           /* its process id where its lock tells one, else -1:
                                   recmgr's locks are open-file-description locks,
                                   which never tell */
  int32_t writer;               /* 1: another process is inside a write transaction */
  int32_t writer_pid;           /* as reader_pid */
  int32_t walk_note;            /* RECMGR_WALK_* */
  char file_system[24];         /* the name of the file's file system ("ext4") */
} RecmgrFileUsers;

/* Fills users for the local file at path, without changing the file.
 * Returns 0, 1 for a postgresql: name (its users are the server's
 * sessions: recmgr_storage_info counts them), or the status of the open. */
RECMGR_API int16_t recmgr_file_users(const char* path, RecmgrFileUsers* users);

/* The reason behind this thread's last BTRCALL or BTRCALLID that failed,
 * where the record manager or a library below it gave one: libpq's message
 * when a postgresql: file's server cannot be reached or refuses the client
 * (status 20 or 46); for a local file what held the call (85), what kept the
 * lock file from being made (46), where a damaged file is damaged (30: page
 * and database), why a file could not be made or written (25, 18).  Empty
 * otherwise, and after every call that gives none.  It never holds a
 * password.  Copies at most size - 1 bytes and a NUL into text; returns the
 * reason's whole length. */
RECMGR_API size_t recmgr_last_failure(char* text, size_t size);

/* --- Version and last status --------------------------------------------- */

/* The library's version, "1.0.0": RECMGR_VERSION of the header it was
 * built with. */
RECMGR_API const char* recmgr_version(void);

/* The status of this thread's last BTRCALL or BTRCALLID (0 before any).
 * A library that calls BTRCALL and answers with less (liblkup's lookups
 * answer -1 for every status but 0) is told apart with it: right after a
 * lookup's -1, RM_STATUS_END_OF_FILE (9) or RM_STATUS_KEY_NOT_FOUND (4)
 * is the end of a walk and any other status a failure; lkup.h shows the
 * loop.  Kept per thread, so other threads' calls do not change it. */
RECMGR_API int16_t recmgr_last_status(void);

/* --- Lock waits ------------------------------------------------------------ */

/* How long this thread's later calls wait for a lock that another process
 * or thread holds (another writer, a creation, a reader without write
 * access) before they give 85: milliseconds, 0 not at all; a negative
 * value restores the default of 5 seconds. */
RECMGR_API void recmgr_set_lock_wait(int32_t milliseconds);

/* --- Whole-file reads ---------------------------------------------------------- */

/* Receives one record, as a read gives it; a nonzero answer stops. */
typedef int (*RecmgrRecordVisit)(void* context, const void* record, uint32_t length);

/* A backup's read: hands visit every record of the file at path in the
 * order of key key_number, all from one snapshot of the file, so that a
 * writer committing meanwhile is in it wholly or not at all (on a local
 * file one read transaction; a reader without write access holds writers'
 * commits back the while, each at most its lock wait; a postgresql: file
 * one read-only REPEATABLE READ transaction on one connection).  Returns 0 at the
 * end (or when visit stopped it), or the status of the open or a read. */
RECMGR_API int16_t recmgr_dump_file(const char* path, int key_number, RecmgrRecordVisit visit,
                                    void* context);

/* A backup of a file in use: a consistent copy of the file source (one
 * snapshot of it) made as the new file dest, seen under its name only when
 * whole.  A local dest is made as creation makes files (no link followed,
 * the caller's umask), flushed, and holds only the pages in use: from a
 * local source LMDB's compacting copy, from a postgresql: one its records
 * in id order.  A postgresql: dest is made and filled in one transaction,
 * record ids kept: from a postgresql: source by the server, from a local
 * one by one COPY of its records.  Returns 0, 59 when dest is there
 * already (a copy never replaces a file), 25 or 18 when it cannot be
 * written (the reason in recmgr_last_failure), or the status of the
 * source's open or read. */
RECMGR_API int16_t recmgr_copy_file(const char* source, const char* dest);

/* Puts the finished local file fresh in the place of the file name, which
 * may be in use: processes that have name open go on with the old file
 * until they close it, and every open of name from then on gets the new
 * one at once.  fresh's lock file goes with it; nothing is left beside
 * either.  fresh must be in the same directory (one file system) and
 * open nowhere.  Returns 0, 85 when fresh is open (the holder in
 * recmgr_last_failure), 30 when it is no record manager file, 25 when the
 * rename failed (the reason in recmgr_last_failure), 1 for postgresql:
 * names, or the status of fresh's open (12, 46). */
RECMGR_API int16_t recmgr_replace_file(const char* fresh, const char* name);

/* --- Salvage ---------------------------------------------------------------- */

/* What recmgr_salvage_file read and passed over. */
typedef struct RecmgrSalvageCounts {
  uint64_t records;         /* records handed to the visitor */
  uint64_t damaged_records; /* entries found but not readable whole, passed over */
  uint64_t skipped_pages;   /* pages that failed their checks, passed over with
                               all the records below them */
} RecmgrSalvageCounts;

/* The way back from damage without a backup: hands visit, in the order of
 * their ids, every record of the local file at path that can still be read
 * safely.  The file is not opened as a file is: it is read page by page,
 * each page checked before it is trusted, and one that fails is passed
 * over (with all below it) and counted.  The file is not changed.  Returns
 * 0, 30 when no intact meta page or creation block leads to the records, 1
 * for a postgresql: name, or the status of the open (12, 46, 2). */
RECMGR_API int16_t recmgr_salvage_file(const char* path, RecmgrRecordVisit visit, void* context,
                                       RecmgrSalvageCounts* counts);

#ifdef __cplusplus
}
#endif

#endif /* RECMGR_H */
