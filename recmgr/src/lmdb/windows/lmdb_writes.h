/* lmdb_writes.h - how LMDB's Windows build writes its pages.
 *
 * Put in front of LMDB's mdb.c by the Windows build (-include): mdb.c's
 * WriteFile calls go to RecmgrLmdbWriteFile.  LMDB writes each page at its
 * offset through an OVERLAPPED on a handle opened for synchronous I/O;
 * WriteFile then also names the OVERLAPPED as the completion to queue,
 * which Wine's server is asked about on every write (a round trip, about
 * 100 µs against 2 µs for the write itself; 13 of them in a single
 * insert's commit).  A synchronous handle can have no completion port, so
 * the write is the same without it: NtWriteFile at the OVERLAPPED's
 * offset, its status and count in the OVERLAPPED, as WriteFile leaves
 * them.  Writes without an OVERLAPPED, or with an event to set, go to
 * WriteFile. */
#ifndef RECMGR_LMDB_WINDOWS_LMDB_WRITES_H
#define RECMGR_LMDB_WINDOWS_LMDB_WRITES_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

BOOL WINAPI RecmgrLmdbWriteFile(HANDLE file, LPCVOID data, DWORD length, LPDWORD written,
                                LPOVERLAPPED at);

#ifdef __cplusplus
}
#endif

#ifdef RECMGR_LMDB_WRITES_IN_MDB
#define WriteFile RecmgrLmdbWriteFile
#endif

#endif /* RECMGR_LMDB_WINDOWS_LMDB_WRITES_H */
