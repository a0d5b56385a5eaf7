// files.h - what recmgr asks of the operating system about files, in one
// form for every platform (posix/ and windows/ hold the two forms; the
// build compiles one).
#ifndef RECMGR_PLATFORM_FILES_H
#define RECMGR_PLATFORM_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace recmgr {
namespace platform {

// An open file as the system and LMDB (mdb_filehandle_t) name it: a
// descriptor, or on Windows a HANDLE.
#ifdef _WIN32
using FileHandle = void*;
#else
using FileHandle = int;
#endif
extern const FileHandle kNoFile;

// Which file a handle or a name is, whatever name reached it: the device
// and inode, or on Windows the volume's serial number and the file index.
struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileIdentity& o) const { return volume == o.volume && index == o.index; }
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
  bool operator<(const FileIdentity& o) const {
    return volume != o.volume ? volume < o.volume : index < o.index;
  }
};

// A file's identity with the stamps that change when it is written or
// replaced: enough to tell one version of a file from another.
struct FileFacts {
  FileIdentity identity;
  int64_t birth_seconds = 0;  // creation time
  uint32_t birth_nanoseconds = 0;
  int64_t change_seconds = 0;  // last change of data or metadata
  uint32_t change_nanoseconds = 0;
  uint64_t size = 0;
};

// Errors are errno values on every platform (the Windows form maps its
// own codes onto them: ERROR_FILE_EXISTS to EEXIST and so on).  Names are
// as the caller gave them (on Windows in the ANSI code page; names.h).
bool IdentityOf(FileHandle file, FileIdentity* out);
// The identity of the file called name, not following a final symlink;
// false (errno set) when there is none.
bool IdentityOfName(const char* name, FileIdentity* out);
// False where the system keeps no creation time.  known: the file's
// identity where the caller holds it open and knows it already (on
// Windows the volume's serial number costs a query of the volume).
bool FactsOf(FileHandle file, FileFacts* out, const FileIdentity* known = nullptr);

// The system's clock as it stamps change times (FileFacts), coarse.
bool ClockNow(int64_t* seconds, uint32_t* nanoseconds);

// Creates name for reading and writing, refusing any name already there
// (a symlink or reparse point included: nothing is followed), with the
// caller's default permissions (the umask, or the directory's inherited
// ACL).  0 with *out set, or an errno value.  Windows: nobody may delete
// or rename the file while the handle is open, unless may_be_renamed (a
// file built under a temporary name, to be renamed into place).
int CreateNew(const char* name, FileHandle* out, bool may_be_renamed = false);
// Creates name as CreateNew does for a scratch file whose name goes at
// once: POSIX makes it without a name (O_TMPFILE) where it can, else
// removes the name before returning; Windows deletes the file when its
// handle closes.  Nothing is left behind even by a killed
// process.  0 with *out set, or an errno value.
int CreateTemporary(const char* name, FileHandle* out);
// Opens an existing file for reading and writing (or only reading), not
// through a final symlink unless follow, never waiting (a FIFO at the name
// does not hang it).  0 with *out set, or an errno value.
int OpenExisting(const char* name, bool write, FileHandle* out, bool follow = false,
                 bool may_be_renamed = false);
void CloseFile(FileHandle file);
// Flushes the file's data and metadata to the disk.  0 or an errno value.
int SyncFile(FileHandle file);

// Bytes an unprivileged writer may still add to the file system that
// holds file.
bool FreeBytes(FileHandle file, uint64_t* out);

bool FileSize(FileHandle file, uint64_t* out);
// Moves the file's end out to size (never in), leaving its file pointer
// at 0 as LMDB's Windows build does with its own.  0 or an errno value.
int ExtendFile(FileHandle file, uint64_t size);
// Reads up to length bytes at offset: the count read (0 at the end), or
// -1 with errno set.
int64_t ReadAt(FileHandle file, void* buffer, size_t length, uint64_t offset);
// Writes length bytes at offset: the count written, or -1 with errno set.
int64_t WriteAt(FileHandle file, const void* buffer, size_t length, uint64_t offset);
// The largest file this process may write (POSIX: RLIMIT_FSIZE); the
// highest value where there is no such limit.
uint64_t FileSizeLimit();

// What a name is.  follow=false looks at a final symlink (or reparse
// point) itself.  0, or an errno value (ENOENT where there is nothing).
enum class NameKind { kFile, kLink, kDirectory, kOther };
int LookUpName(const char* name, bool follow, NameKind* kind, FileIdentity* identity);
// What a name that is no file is, said after the name in a reason.
inline const char* NotAFileText(NameKind kind) {
  return kind == NameKind::kDirectory ? " is a directory"
                                      : " is not a file (a device, a pipe or a socket)";
}
int RemoveName(const char* name);
// Renames from to to, replacing what is at to (on Windows refused, EBUSY,
// while any process has that file open).  0 or an errno value.
int RenameOver(const char* from, const char* to);

// Renames from to to where nothing is at to yet: EEXIST when something
// is.  0 or an errno value.
int RenameNoReplace(const char* from, const char* to);

// The names in directory dir that begin with prefix (".", ".." never).
// False when the directory cannot be read.
bool NamesIn(const std::string& dir, const std::string& prefix, std::vector<std::string>* out);

// A read-only view of the first length bytes of file, of our own.
struct MappedView {
  const uint8_t* data = nullptr;
  size_t length = 0;
  void* section = nullptr;  // Windows: the mapping object
};
int MapForReading(FileHandle file, size_t length, MappedView* out);
void Unmap(MappedView* view);

// Whether LMDB's map of a file makes the file as large as the map (its
// Windows build sets the file's size to the map's), so that the map must
// be kept near the data rather than near the free disk.
bool MapSizesTheFile();

// Whether LMDB's lock table has its mutexes as named objects of the
// system, which end with their last handle (its Windows build), rather
// than in the lock file's map.
bool TableMutexesAreNamed();

}  // namespace platform
}  // namespace recmgr

#endif  // RECMGR_PLATFORM_FILES_H
