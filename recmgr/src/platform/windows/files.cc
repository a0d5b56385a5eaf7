// files.cc - files on Windows.  Files are opened without FILE_SHARE_DELETE,
// so that while recmgr has one open nobody can delete it or rename
// another file over it (POSIX cannot prevent either; it detects them).
#include "platform/files.h"

#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/byte_range_locks.h"
#include "platform/errors.h"
#include "platform/windows/wide.h"

namespace recmgr {
namespace platform {

// Opens, inspects, reads, writes, renames and maps files through Win32 handles, with failures
// turned into errno values. Names come in the caller's code page and pass through WideName before
// any wide-character call; one that cannot be converted ends the operation. CreateNew and
// OpenExisting share Open, which checks what was opened before handing the handle out, while
// CreateTemporary and the lookups by name call CreateFileW themselves because they need other
// sharing or flags. Handles given out here go back through CloseFile, which also clears their
// entries in the byte-range lock table.
const FileHandle kNoFile = INVALID_HANDLE_VALUE;

namespace {

constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// 100 ns units since 1601 to seconds and nanoseconds since 1970.
constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;
// Division truncates toward zero, so a time before 1970 leaves a negative rest; borrowing one
// second keeps nanoseconds within 0 to 999999900. One tick before 1970: since_1970 is -1, s 0 and
// rest -1, which become s -1 and rest 9999999, so -1 s plus 999999900 ns.
void SplitTime(int64_t ticks, int64_t* seconds, uint32_t* nanoseconds) {
  const int64_t since_1970 = ticks - kUnixEpochIn100ns;
  int64_t s = since_1970 / 10000000;
  int64_t rest = since_1970 % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --s;
  }
  *seconds = s;
  *nanoseconds = uint32_t(rest * 100);
}

// Call it straight after the failure: another API call, CloseHandle included, may replace the
// thread's last error. That is why the error paths below save its result before they clean up.
int LastErrno() { return ErrnoFromSystem(int(GetLastError())); }

// Returns 0 or an errno value, and sets *out only on success; on every failure after the open the
// handle is closed here.
int Open(const char* name, DWORD access, DWORD disposition, FileHandle* out, bool follow,
         bool may_be_renamed) {
  std::wstring wide;
  if (!WideName(name, &wide)) return EILSEQ;
  // FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link or junction is opened
  // itself, never followed; one found is refused below.
  const DWORD share = kShare | (may_be_renamed ? FILE_SHARE_DELETE : 0);
  HANDLE h =
      CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                  FILE_ATTRIBUTE_NORMAL | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastErrno();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    const int err = LastErrno();
    CloseHandle(h);
    return err;
  }
  // Checked on the open handle, not on the name, so the name cannot be switched between check and
  // use. A junction carries both attributes and gives EISDIR, a symbolic link to a file ELOOP.
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : ELOOP;
  }
  *out = h;
  return 0;
}

}  // namespace

// Volume serial number and file index together tell two open files apart. The index comes in two
// 32-bit halves: high 1 and low 2 make 4294967298.
bool IdentityOf(FileHandle file, FileIdentity* out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) {
    errno = LastErrno();
    return false;
  }
  out->volume = info.dwVolumeSerialNumber;
  out->index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// Identifies what the name itself stands for: a link gives the link's identity, not its target's.
// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
bool IdentityOfName(const char* name, FileIdentity* out) {
  std::wstring wide;
  if (!WideName(name, &wide)) {
    errno = EILSEQ;
    return false;
  }
  // Attributes only: opens a file another process holds without sharing.
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShare | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = LastErrno();
    return false;
  }
  const bool ok = IdentityOf(h, out);
  CloseHandle(h);
  return ok;
}

// A caller that already has the identity passes it as known and saves one query. The facts are
// gathered in f, so *out stays untouched when any step fails.
bool FactsOf(FileHandle file, FileFacts* out, const FileIdentity* known) {
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  FileFacts f;
  if (known != nullptr)
    f.identity = *known;
  else if (!IdentityOf(file, &f.identity))
    return false;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
    return false;
  // Zero is taken as no creation time recorded; split, it would pass for a birth in 1601.
  if (basic.CreationTime.QuadPart == 0) return false;
  SplitTime(basic.CreationTime.QuadPart, &f.birth_seconds, &f.birth_nanoseconds);
  // ChangeTime also moves when only metadata changes, unlike the last write time.
  SplitTime(basic.ChangeTime.QuadPart, &f.change_seconds, &f.change_nanoseconds);
  f.size = uint64_t(standard.EndOfFile.QuadPart);
  *out = f;
  return true;
}

bool ClockNow(int64_t* seconds, uint32_t* nanoseconds) {
  // The clock the file system stamps with: the system time, coarse.
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  SplitTime((int64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime, seconds, nanoseconds);
  return true;
}

int CreateNew(const char* name, FileHandle* out, bool may_be_renamed) {
  // CREATE_NEW fails on any name already there, a link included; no
  // security descriptor: the directory's inherited ACL applies.
  return Open(name, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, out, false, may_be_renamed);
}

// Only FILE_SHARE_DELETE is shared, so while the handle is open others cannot open the file to
// read or write it.
int CreateTemporary(const char* name, FileHandle* out) {
  std::wstring wide;
  if (!WideName(name, &wide)) return EILSEQ;
  // Deleted by the system when its handle closes, a killed process's too.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                         CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE |
                             FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastErrno();
  *out = h;
  return 0;
}

int OpenExisting(const char* name, bool write, FileHandle* out, bool follow, bool may_be_renamed) {
  return Open(name, write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, OPEN_EXISTING, out, follow,
              may_be_renamed);
}

void CloseFile(FileHandle file) {
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return;
  // Forget before closing: Windows may reuse the handle value at once, and a leftover entry would
  // make TryLockBytes believe the new file's bytes are already locked.
  ForgetLocks(file);
  CloseHandle(file);
}

bool FreeBytes(FileHandle file, uint64_t* out) {
  // GetDiskFreeSpaceExW takes a directory: the file's own, by its final
  // name (a drive letter, a mounted folder or a share).
  std::wstring path(MAX_PATH, L'\0');
  // On success n leaves out the terminating null; when the buffer is too small n is the size
  // needed, null included. A 300-character path returns 301 for the first buffer, which grows to
  // 302, and the next pass returns 300 and ends the loop.
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(file, &path[0], DWORD(path.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n + 1);
  }
  const size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return false;
  // The trailing separator stays, as GetDiskFreeSpaceExW requires for a share: \\?\C:\data\a.db
  // becomes \\?\C:\data\.
  path.resize(slash + 1);
  ULARGE_INTEGER available;
  // The first result counts the bytes available to the calling user, so a quota lowers it.
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return false;
  *out = available.QuadPart;
  return true;
}

bool FileSize(FileHandle file, uint64_t* out) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return false;
  *out = uint64_t(size.QuadPart);
  return true;
}

int ExtendFile(FileHandle file, uint64_t size) {
  LARGE_INTEGER now, end, zero;
  if (!GetFileSizeEx(file, &now)) return LastErrno();
  // SetEndOfFile would cut a longer file at the pointer, so a file already large enough is left
  // alone: asking 4096 of an 8192-byte file changes nothing.
  if (uint64_t(now.QuadPart) >= size) return 0;
  end.QuadPart = LONGLONG(size);
  zero.QuadPart = 0;
  const bool set = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  const int err = set ? 0 : LastErrno();
  SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
  return err;
}

// Returns the bytes read, 0 at the end of the file, or -1 with errno set. The offset travels in
// OVERLAPPED, so the file pointer's position does not matter: 0x100000010 splits into Offset 0x10
// and OffsetHigh 1.
int64_t ReadAt(FileHandle file, void* buffer, size_t length, uint64_t offset) {
  OVERLAPPED o = {};
  o.Offset = DWORD(offset & 0xFFFFFFFFu);
  o.OffsetHigh = DWORD(offset >> 32);
  DWORD got = 0;
  const DWORD want = length > 0x7FFFFFFF ? 0x7FFFFFFF : DWORD(length);
  if (!ReadFile(file, buffer, want, &got, &o)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = LastErrno();
    return -1;
  }
  return int64_t(got);
}

// One call writes at most 0x7FFFFFFF bytes, since the API counts in a DWORD; a 3 GiB request comes
// back short, and the caller must continue from the count returned.
int64_t WriteAt(FileHandle file, const void* buffer, size_t length, uint64_t offset) {
  OVERLAPPED o = {};
  o.Offset = DWORD(offset & 0xFFFFFFFFu);
  o.OffsetHigh = DWORD(offset >> 32);
  DWORD put = 0;
  const DWORD want = length > 0x7FFFFFFF ? 0x7FFFFFFF : DWORD(length);
  if (!WriteFile(file, buffer, want, &put, &o)) {
    errno = LastErrno();
    return -1;
  }
  return int64_t(put);
}

uint64_t FileSizeLimit() { return UINT64_MAX; }

// Tells what a name is without opening its contents. The reparse attribute is tested before the
// directory one, so a junction not followed counts as a link; with follow the handle is the
// target's, and so are kind and identity.
int LookUpName(const char* name, bool follow, NameKind* kind, FileIdentity* identity) {
  std::wstring wide;
  if (!WideName(name, &wide)) return EILSEQ;
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShare | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastErrno();
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info);
  const int err = ok ? 0 : LastErrno();
  CloseHandle(h);
  if (!ok) return err;
  *kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? NameKind::kLink
          : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? NameKind::kDirectory
                                                                 : NameKind::kFile;
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return 0;
}

// Fails with EBUSY while anyone has the file open without FILE_SHARE_DELETE.
int RemoveName(const char* name) {
  std::wstring wide;
  if (!WideName(name, &wide)) return EILSEQ;
  return DeleteFileW(wide.c_str()) ? 0 : LastErrno();
}

// MOVEFILE_COPY_ALLOWED is not given, so a move to another volume fails instead of turning into a
// copy.
int RenameOver(const char* from, const char* to) {
  std::wstring wide_from, wide_to;
  if (!WideName(from, &wide_from) || !WideName(to, &wide_to)) return EILSEQ;
  return MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : LastErrno();
}

int SyncFile(FileHandle file) { return FlushFileBuffers(file) ? 0 : LastErrno(); }

// Without MOVEFILE_REPLACE_EXISTING a name already present makes the move fail, with EEXIST.
int RenameNoReplace(const char* from, const char* to) {
  std::wstring wide_from, wide_to;
  if (!WideName(from, &wide_from) || !WideName(to, &wide_to)) return EILSEQ;
  return MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : LastErrno();
}

// Appends to *out without clearing it; the prefix must match exactly, case included. No match at
// all is success with nothing added.
bool NamesIn(const std::string& dir, const std::string& prefix, std::vector<std::string>* out) {
  std::wstring pattern;
  if (!WideName((dir + "\\*").c_str(), &pattern)) return false;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    std::string name;
    // A name the caller's code page cannot spell is left out, as the caller could not open it;
    // continue still runs the loop's FindNextFileW.
    if (!Narrow(found.cFileName, CallerCodePage(), &name)) continue;
    if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0)
      out->push_back(name);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return true;
}

// The section takes the file's present size, so a length beyond it makes MapViewOfFile fail. View
// and section both pass to *out, and Unmap releases them.
int MapForReading(FileHandle file, size_t length, MappedView* out) {
  HANDLE section = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) return LastErrno();
  void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, length);
  if (view == nullptr) {
    const int err = LastErrno();
    CloseHandle(section);
    return err;
  }
  out->data = static_cast<const uint8_t*>(view);
  out->length = length;
  out->section = section;
  return 0;
}

// Clearing both pointers makes a second call harmless.
void Unmap(MappedView* view) {
  if (view->data != nullptr) UnmapViewOfFile(view->data);
  if (view->section != nullptr) CloseHandle(view->section);
  view->data = nullptr;
  view->section = nullptr;
}

bool MapSizesTheFile() { return true; }

bool TableMutexesAreNamed() { return true; }

}  // namespace platform
}  // namespace recmgr
