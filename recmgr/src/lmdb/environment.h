// environment.h - an LMDB environment for a file: its map and its checks
// before anything is read.
#ifndef RECMGR_LMDB_ENVIRONMENT_H
#define RECMGR_LMDB_ENVIRONMENT_H

#include <lmdb.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "file_spec.h"
#include "platform/files.h"

namespace recmgr {

// RECMGR_MAP_SIZE (bytes, whole MiB, at least 1 MiB; 0 when unset): the
// largest map this process asks for, for address spaces that are tight.
// Every size below is capped by it, but never below what the file itself
// takes, so that a file larger than the cap is still opened and read; a
// transaction that needs more than the map gives 1001 (MapCapReached says
// why).  A larger map that another process set is adopted where LMDB
// requires it (the file outgrew this process's map).
size_t MapCap();
std::string MapCapReached(size_t map);
// Gives recmgr_last_failure the reason of an MDB_MAP_FULL of env's map.
void NoteMapFull(MDB_env* env);

// The map of a file being created: small, the file is empty (where the
// map sizes the file, as small as an empty file can be).
size_t CreateMapSize();

// The map a file of used bytes needs so that no transaction can run out
// of it while the disk has room: the file, the disk's free space and some
// slack, and never under twice the file (fd: the file's descriptor).  A
// map can only grow between write transactions, so a transaction's room
// is fixed when it begins.  Where LMDB makes the file as
// large as its map (Windows), the map is the file and some room only:
// an eighth more than the data, at least 8 MiB, grown as the data grows.
size_t MapSizeFor(uint64_t used, platform::FileHandle fd);

// The map to redo a transaction in that filled a map of `map` bytes
// while the file held `used_at_begin` bytes when it began: the room it
// had, doubled (at least 8 MiB more), so that a transaction is done again
// only a few times however large it is, and all its tries together cost
// at most about twice its last.  `map` itself when no larger map may be
// had (the largest map of this build).
size_t GrownMapSize(size_t map, uint64_t used_at_begin);

// The smallest map that holds the file as it is: where the address space
// refuses a larger one, an open tries smaller maps down to this.
size_t SmallestMapSize(uint64_t file_size);

// The map an open starts with, for a file of file_size bytes: MapSizeFor
// it; where the map sizes the file, the file's own size (the data is
// not known before the open, and the file holds its room already): the
// first write transaction grows it as MapSizeFor the data says.
size_t OpenMapSize(uint64_t file_size, platform::FileHandle fd);

// Reads the first bytes of the file and tells whether LMDB's meta page is
// there.  Keeps LMDB from turning an empty or foreign file into a new
// environment.  1002 (the reason noted) for a file of a build of the
// other word size, which LMDB would take for a damaged one.
Status CheckLooksLikeLmdb(platform::FileHandle fd);
// The same for the file's first bytes: 0, 30 or 1002 (noted).
Status CheckLmdbHead(const uint8_t* head, size_t n);

// LMDB reports a short write as EIO.  When the file has reached the
// process's file-size limit or the file system has no room left, the
// truth is a full disk.
int RefineWriteError(int rc, MDB_env* env);

// Reads the file's specification and opens its databases.
Status ReadSpecAndOpenDbs(MDB_env* env, FileSpec* spec, MDB_dbi* records, MDB_dbi* index);

}  // namespace recmgr

#endif  // RECMGR_LMDB_ENVIRONMENT_H
