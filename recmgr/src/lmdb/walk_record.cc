// walk_record.cc - notes of walked file versions, one small file each.
#include "lmdb/walk_record.h"

#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/state_directory.h"


namespace recmgr {
namespace {

// A note as stored: compared byte for byte, so it has no padding.
struct Note {
  char magic[8];
  char boot[40];
  uint64_t dev, ino, size, txnid;
  int64_t birth_sec, change_sec;
  uint32_t birth_nsec, change_nsec;
};
static_assert(sizeof(Note) == 8 + 40 + 4 * 8 + 2 * 8 + 2 * 4, "padding in a note");
constexpr char kMagic[8] = {'r', 'm', 'w', 'a', 'l', 'k', '0', '1'};

// The directory is kept small: past kMaxNotes notes, those of an earlier
// boot (and anything under a note's name that is no note, such as a
// killed writer's temporary) go, then the oldest written, down to
// kNotesKept.  A file whose note went is walked once more, and noted anew.
constexpr size_t kMaxNotes = 256;
constexpr size_t kNotesKept = 192;

// Skips the digits of base at *p, true if there was one at least.
bool SkipDigits(const char** p, int base) {
  const char* start = *p;
  while (base == 16 ? std::isxdigit(static_cast<unsigned char>(**p)) != 0
                    : std::isdigit(static_cast<unsigned char>(**p)) != 0)
    ++*p;
  return *p != start;
}

// Whether name has the form of a note (NotePath) or of its temporary
// (NoteWalked): the directory may be one the user also keeps other files
// in ($RECMGR_RUNTIME_DIR), and those are never touched.
bool IsNoteName(const std::string& name) {
  const char* p = name.c_str();
  if (!SkipDigits(&p, 16) || *p++ != '-' || !SkipDigits(&p, 16) || *p++ != '-') return false;
  if (*p == '-') ++p;
  if (!SkipDigits(&p, 10) || *p++ != '.' || !SkipDigits(&p, 10)) return false;
  if (*p == '\0') return true;
  return *p++ == '.' && SkipDigits(&p, 10) && *p++ == '.' && SkipDigits(&p, 10) && *p == '\0';
}

void PruneNotes() {
  const std::string& dir = platform::StateDirectory();
  std::vector<std::string> names;
  if (!platform::NamesIn(dir, "", &names)) return;
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& name) { return !IsNoteName(name); }),
              names.end());
  if (names.size() <= kMaxNotes) return;
  const std::string& boot = platform::BootIdentity();
  struct Written {
    int64_t seconds;
    uint32_t nanoseconds;
    std::string path;
  };
  std::vector<Written> notes;
  size_t left = names.size();
  for (const std::string& name : names) {
    const std::string path = dir + platform::PathSeparator() + name;
    platform::FileHandle fd = platform::kNoFile;
    if (platform::OpenExisting(path.c_str(), false, &fd) != 0) continue;
    Note stored;
    platform::FileFacts facts;
    const bool note = platform::ReadAt(fd, &stored, sizeof stored, 0) == int64_t(sizeof stored) &&
                      std::memcmp(stored.magic, kMagic, sizeof kMagic) == 0 &&
                      platform::FactsOf(fd, &facts);
    platform::CloseFile(fd);
    stored.boot[sizeof stored.boot - 1] = '\0';
    if (!note || boot.compare(0, sizeof stored.boot - 1, stored.boot) != 0) {
      if (platform::RemoveName(path.c_str()) == 0) --left;
      continue;
    }
    notes.push_back({facts.change_seconds, facts.change_nanoseconds, path});
  }
  if (left <= kNotesKept) return;
  std::sort(notes.begin(), notes.end(), [](const Written& a, const Written& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanoseconds < b.nanoseconds;
  });
  for (const Written& w : notes) {
    if (left <= kNotesKept) break;
    if (platform::RemoveName(w.path.c_str()) == 0) --left;
  }
}

std::string NotePath(const FileVersion& v) {
  const FileFacts& f = v.facts;
  char name[96];
  std::snprintf(name, sizeof name, "%c%llx-%llx-%lld.%u", platform::PathSeparator(),
                static_cast<unsigned long long>(f.identity.volume),
                static_cast<unsigned long long>(f.identity.index),
                static_cast<long long>(f.birth_seconds), f.birth_nanoseconds);
  return platform::StateDirectory() + name;
}

Note MakeNote(const FileVersion& v) {
  Note n{};
  std::memcpy(n.magic, kMagic, sizeof kMagic);
  const std::string& boot = platform::BootIdentity();
  // NUL-padded, the last byte stays 0.
  std::memcpy(n.boot, boot.data(), std::min(boot.size(), sizeof n.boot - 1));
  const FileFacts& f = v.facts;
  n.dev = f.identity.volume;
  n.ino = f.identity.index;
  n.size = f.size;
  n.txnid = v.txnid;
  n.birth_sec = f.birth_seconds;
  n.birth_nsec = f.birth_nanoseconds;
  n.change_sec = f.change_seconds;
  n.change_nsec = f.change_nanoseconds;
  return n;
}

}  // namespace

// Whether a write through another program's shared writable map of the
// file moves its change time, at least when it dirties a clean page: the
// file systems whose page faults stamp the time (ext2/3/4, XFS, Btrfs,
// F2FS).  tmpfs and ramfs never stamp it; others (network and FUSE file
// systems, overlays) are not relied on.  A write into a page that is
// already dirty moves it on none of them: doc/storage.md says what that
// means for a reader.
static bool ChangeTimeSeesMapWrites(platform::FileHandle fd) {
#if defined(__linux__)
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // Btrfs
    case 0xF2F52010UL:  // F2FS
      return true;
    default:
      return false;
  }
#else
  (void)fd;
  return true;
#endif
}

bool VersionOf(platform::FileHandle fd, uint64_t txnid, FileVersion* out,
               const platform::FileIdentity* known) {
  if (!platform::FactsOf(fd, &out->facts, known)) return false;
  out->txnid = txnid;
  out->notes_apply = ChangeTimeSeesMapWrites(fd);
  return true;
}

WalkNote NoteStateOf(bool known, const FileVersion& v) {
  if (!known) return WalkNote::kNoBirthTime;
  if (!v.notes_apply) return WalkNote::kUnusedOnFileSystem;
  if (platform::StateDirectory().empty()) return WalkNote::kNoDirectory;
  return WasWalked(v) ? WalkNote::kNoted : WalkNote::kNotNoted;
}

std::string FileSystemName(platform::FileHandle fd) {
#if defined(__linux__)
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return "unknown";
  static const struct {
    unsigned long type;
    const char* name;
  } kNames[] = {{0xEF53UL, "ext4"},         {0x58465342UL, "xfs"},     {0x9123683EUL, "btrfs"},
                {0xF2F52010UL, "f2fs"},     {0x01021994UL, "tmpfs"},   {0x858458F6UL, "ramfs"},
                {0x6969UL, "nfs"},          {0x65735546UL, "fuse"},    {0x794C7630UL, "overlay"},
                {0xFF534D42UL, "cifs"},     {0xFE534D42UL, "smb2"},    {0x5346414FUL, "afs"},
                {0x01161970UL, "gfs2"},     {0x9FA0UL, "proc"},        {0x4D44UL, "vfat"},
                {0x5346544EUL, "ntfs"},     {0x2FC12FC1UL, "zfs"},     {0x00C36400UL, "ceph"}};
  for (const auto& n : kNames)
    if (static_cast<unsigned long>(fs.f_type) == n.type) return n.name;
  char hex[32];
  std::snprintf(hex, sizeof hex, "type 0x%lx", static_cast<unsigned long>(fs.f_type));
  return hex;
#else
  (void)fd;
  return "unknown";
#endif
}

bool FileVersion::operator==(const FileVersion& o) const {
  const Note a = MakeNote(*this), b = MakeNote(o);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

bool WasWalked(const FileVersion& v) {
  if (!v.notes_apply || platform::StateDirectory().empty()) return false;
  platform::FileHandle fd = platform::kNoFile;
  if (platform::OpenExisting(NotePath(v).c_str(), false, &fd) != 0) return false;
  Note stored;
  const int64_t n = platform::ReadAt(fd, &stored, sizeof stored, 0);
  platform::CloseFile(fd);
  const Note want = MakeNote(v);
  return n == int64_t(sizeof stored) && std::memcmp(&stored, &want, sizeof want) == 0;
}

// Whether the clock that stamps change times has moved past v's.
bool TickPassed(const FileVersion& v) {
  int64_t seconds;
  uint32_t nanoseconds;
  const FileFacts& f = v.facts;
  return platform::ClockNow(&seconds, &nanoseconds) &&
         (seconds > f.change_seconds ||
          (seconds == f.change_seconds && nanoseconds > f.change_nanoseconds));
}

void NoteWalkedSoon(const FileVersion& v) {
  for (int i = 0; i < 20 && !TickPassed(v); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  NoteWalked(v);
}

bool NoteWalked(const FileVersion& v) {
  if (!v.notes_apply || platform::StateDirectory().empty() || !TickPassed(v)) return false;
  const std::string path = NotePath(v);
  static int counter = 0;
  const std::string temp = path + "." + std::to_string(platform::ProcessId()) + "." +
                           std::to_string(__atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
  // The directory is the user's alone: the note needs no mode of its own.
  platform::FileHandle fd = platform::kNoFile;
  if (platform::CreateNew(temp.c_str(), &fd) != 0) return false;
  const Note note = MakeNote(v);
  const bool written = platform::WriteAt(fd, &note, sizeof note, 0) == int64_t(sizeof note);
  platform::CloseFile(fd);
  if (written && platform::RenameOver(temp.c_str(), path.c_str()) == 0) {
    PruneNotes();
    return true;
  }
  platform::RemoveName(temp.c_str());
  return false;
}

}  // namespace recmgr
