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
 *    sets the smallest memory map.  doc/storage.md has the details.
 *
 * Statuses and operation codes are frozen: stored files and callers rely on
 * them.
 */
#ifndef RECMGR_H
#define RECMGR_H

#include <stddef.h>
#include <stdint.h>

#if defined(RECMGR_BUILDING) && defined(__GNUC__)
#define RECMGR_API __attribute__((visibility("default")))
#else
#define RECMGR_API
#endif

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
enum {
  RM_CREATE_REPLACE = 0,
  RM_CREATE_NO_REPLACE = -1
};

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
  RM_STATUS_FILE_IN_USE = 85
};

enum { RM_POSITION_BLOCK_SIZE = 128, RM_CLIENT_ID_SIZE = 16 };

/* The record manager's one call.  key_length is the size of key_buffer;
 * key_number selects the key, or the mode of open and create. */
RECMGR_API int16_t BTRCALL(uint16_t operation, void *position_block,
                           void *data_buffer, uint32_t *data_length,
                           void *key_buffer, uint8_t key_length,
                           int8_t key_number);

/* BTRCALL on behalf of the client named by the 16 bytes at client_id. */
RECMGR_API int16_t BTRCALLID(uint16_t operation, void *position_block,
                             void *data_buffer, uint32_t *data_length,
                             void *key_buffer, uint8_t key_length,
                             int8_t key_number, void *client_id);

/* Start-up hook of the requester interface; recmgr needs none: returns 0. */
RECMGR_API int16_t WBRQSHELLINIT(void *init_string);

/* A short English meaning of a status ("key value not found"); never null. */
RECMGR_API const char *recmgr_status_text(int16_t status);

/* Consistency check of the file at path: every index entry names a record
 * that exists, every record is in every index under its key, and the counts
 * agree.  Returns 0 when consistent, 30 with a description in report when
 * not, or the status that kept the file from being read.  report (may be
 * null) receives a NUL-terminated text, cut to report_size bytes. */
RECMGR_API int16_t recmgr_check_file(const char *path, char *report,
                                     size_t report_size);

/* What a person wants to know about a file's storage. */
typedef struct RecmgrStorageInfo {
  uint64_t file_bytes;     /* size of the data file on disk */
  uint64_t map_bytes;      /* LMDB map size in use by this process */
  uint64_t page_size;      /* LMDB page size */
  uint64_t used_pages;     /* pages in use (last page number + 1) */
  uint64_t free_pages;     /* pages on LMDB's free list */
  uint64_t records;        /* records in the file */
  uint32_t readers;        /* reader slots in use (all processes) */
  uint32_t max_readers;    /* reader slots in all */
  int32_t full_sync;       /* 1: every commit is flushed with meta sync */
} RecmgrStorageInfo;

/* Fills info for the file at path, without changing the file.  Returns 0,
 * or the status that kept the file from being read. */
RECMGR_API int16_t recmgr_storage_info(const char *path,
                                       RecmgrStorageInfo *info);

/* The reason behind this thread's last BTRCALL or BTRCALLID that failed,
 * where a library below gave one: libpq's message when a postgresql: file's
 * server cannot be reached or refuses the client (status 20 or 46); empty
 * otherwise, and after every call that gives none.  It never holds a
 * password.  Copies at most size - 1 bytes and a NUL into text; returns the
 * reason's whole length. */
RECMGR_API size_t recmgr_last_failure(char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* RECMGR_H */
