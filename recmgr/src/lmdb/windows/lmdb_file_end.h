/* lmdb_file_end.h - how LMDB's Windows build sets the end of its files.
 *
 * Put in front of LMDB's mdb.c by the Windows build (-include): mdb.c's
 * SetEndOfFile calls go to RecmgrLmdbSetEndOfFile.  LMDB sets the data
 * file's end where its map ends, at each map it makes: after it has let
 * go of the old one.  Another process's map may be the larger (it grew
 * the file since), and Windows cuts no file that another process maps:
 * the cut is refused, LMDB is left with no map, and its next use of the
 * environment faults.  So an end is only ever moved out; a file larger
 * than a map serves it as well (the map is what LMDB reads, and LMDB
 * makes it no smaller than the data). */
#ifndef RECMGR_LMDB_WINDOWS_LMDB_FILE_END_H
#define RECMGR_LMDB_WINDOWS_LMDB_FILE_END_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* SetEndOfFile at the file pointer, but for an end short of the file's
 * size, which is left as it is (TRUE). */
BOOL WINAPI RecmgrLmdbSetEndOfFile(HANDLE file);

#ifdef __cplusplus
}
#endif

#ifdef RECMGR_LMDB_FILE_END_IN_MDB
#define SetEndOfFile RecmgrLmdbSetEndOfFile
#endif

#endif /* RECMGR_LMDB_WINDOWS_LMDB_FILE_END_H */
