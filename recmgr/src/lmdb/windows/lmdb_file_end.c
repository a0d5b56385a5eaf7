/* lmdb_file_end.c - LMDB's file ends, moved out only (lmdb_file_end.h
 * says why). */
#include "lmdb/windows/lmdb_file_end.h"

BOOL WINAPI RecmgrLmdbSetEndOfFile(HANDLE file) {
  LARGE_INTEGER zero, end, size;
  zero.QuadPart = 0;
  if (!SetFilePointerEx(file, zero, &end, FILE_CURRENT) || !GetFileSizeEx(file, &size))
    return FALSE;
  if (end.QuadPart < size.QuadPart) return TRUE;
  return SetEndOfFile(file);
}
