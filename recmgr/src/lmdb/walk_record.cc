// walk_record.cc - notes of walked file versions, one small file each.
#include "lmdb/walk_record.h"

#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
// boot (and anything under a note's name that is no note) go, then the
// oldest written, down to kNotesKept.  A file whose note went is walked
// once more, and noted anew.
constexpr size_t kMaxNotes = 256;
constexpr size_t kNotesKept = 192;

// A note's temporary (NoteWalked) is its writer's until it is renamed into
// place, a moment later: it goes only once that writer has ended, or when
// it is so old that its number can only be another process's by now.
constexpr int64_t kTemporaryOutlivesItsWriterSeconds = 3600;

// Skips the digits of base at *p, true if there was one at least.
bool SkipDigits(const char** p, int base) {
  const char* start = *p;
  while (base == 16 ? std::isxdigit(static_cast<unsigned char>(**p)) != 0
                    : std::isdigit(static_cast<unsigned char>(**p)) != 0)
    ++*p;
  return *p != start;
}

// What a name in the directory is: a note (NotePath), a note's temporary
// (TemporaryFor: the note's name, its writer's process id and a number),
// or neither.  The directory may be one the user also keeps other files
// in ($RECMGR_RUNTIME_DIR), and those are never touched.  *note_length:
// how much of the name is the note's.
enum class NoteName { kOther, kNote, kTemporary };
NoteName KindOfName(const std::string& name, uint64_t* writer, size_t* note_length) {
  const char* p = name.c_str();
  if (!SkipDigits(&p, 16) || *p++ != '-' || !SkipDigits(&p, 16) || *p++ != '-')
    return NoteName::kOther;
  if (*p == '-') ++p;
  if (!SkipDigits(&p, 10) || *p++ != '.' || !SkipDigits(&p, 10)) return NoteName::kOther;
  *note_length = size_t(p - name.c_str());
  if (*p == '\0') return NoteName::kNote;
  if (*p++ != '.') return NoteName::kOther;
  const char* pid = p;
  if (!SkipDigits(&p, 10) || *p++ != '.' || !SkipDigits(&p, 10) || *p != '\0')
    return NoteName::kOther;
  *writer = std::strtoull(pid, nullptr, 10);
  return NoteName::kTemporary;
}

// A name of this process's own beside path, for a note being written or
// one being removed.
std::string TemporaryFor(const std::string& path) {
  static int counter = 0;
  return path + "." + std::to_string(platform::ProcessId()) + "." +
         std::to_string(__atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED));
}

bool OutlivedItsWriter(uint64_t writer, const platform::FileFacts& facts, bool facts_known) {
  if (!platform::ProcessAlive(writer)) return true;
  int64_t seconds;
  uint32_t nanoseconds;
  return facts_known && platform::ClockNow(&seconds, &nanoseconds) &&
         seconds - facts.change_seconds > kTemporaryOutlivesItsWriterSeconds;
}

void PruneNotes() {
  const std::string& dir = platform::StateDirectory();
  std::vector<std::string> all;
  if (!platform::NamesIn(dir, "", &all)) return;
  struct Named {
    std::string name;
    NoteName kind;
    uint64_t writer;     // of a temporary
    size_t note_length;  // of the note's name within it
  };
  std::vector<Named> names;
  for (std::string& name : all) {
    Named n{std::move(name), NoteName::kOther, 0, 0};
    n.kind = KindOfName(n.name, &n.writer, &n.note_length);
    if (n.kind != NoteName::kOther) names.push_back(std::move(n));
  }
  if (names.size() <= kMaxNotes) return;
  const std::string& boot = platform::BootIdentity();
  // Each goes through a temporary's name of this process's own: one that
  // a killed pruner leaves behind goes in turn.
  auto remove = [&dir](const Named& n, const platform::FileIdentity& seen) {
    const std::string place = dir + platform::PathSeparator();
    return RemoveNoteSeen(place + n.name, seen, TemporaryFor(place + n.name.substr(0, n.note_length)));
  };
  struct Written {
    int64_t seconds;
    uint32_t nanoseconds;
    const Named* named;
    platform::FileIdentity identity;
  };
  std::vector<Written> notes;
  // What is still there: another process may be pruning too, and what it
  // took is no longer ours to count (counted, it would have this one take
  // every note, the newest too).
  size_t left = names.size();
  for (const Named& n : names) {
    const std::string path = dir + platform::PathSeparator() + n.name;
    // No file (a directory, a link, a pipe) is no note and not ours to
    // take, nor to count: counted, a few hundred such would have every
    // note taken, the one just made too.
    platform::NameKind kind;
    platform::FileIdentity named;
    if (platform::LookUpName(path.c_str(), false, &kind, &named) != 0 ||
        kind != platform::NameKind::kFile) {
      --left;
      continue;
    }
    platform::FileHandle fd = platform::kNoFile;
    const int err = platform::OpenExisting(path.c_str(), false, &fd);
    if (err == ENOENT) --left;
    if (err != 0) continue;
    platform::FileIdentity identity;
    platform::FileFacts facts;
    Note stored;
    const bool identified = platform::IdentityOf(fd, &identity);
    const bool facts_known = identified && platform::FactsOf(fd, &facts, &identity);
    const bool note = facts_known &&
                      platform::ReadAt(fd, &stored, sizeof stored, 0) == int64_t(sizeof stored) &&
                      std::memcmp(stored.magic, kMagic, sizeof kMagic) == 0;
    platform::CloseFile(fd);
    if (!identified) continue;
    if (n.kind == NoteName::kTemporary) {
      if (OutlivedItsWriter(n.writer, facts, facts_known) && remove(n, identity)) --left;
      continue;
    }
    stored.boot[sizeof stored.boot - 1] = '\0';
    if (!note || boot.compare(0, sizeof stored.boot - 1, stored.boot) != 0) {
      if (remove(n, identity)) --left;
      continue;
    }
    notes.push_back({facts.change_seconds, facts.change_nanoseconds, &n, identity});
  }
  if (left <= kNotesKept) return;
  std::sort(notes.begin(), notes.end(), [](const Written& a, const Written& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanoseconds < b.nanoseconds;
  });
  for (const Written& w : notes) {
    if (left <= kNotesKept) break;
    if (remove(*w.named, w.identity)) --left;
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

bool RemoveNoteSeen(const std::string& path, const platform::FileIdentity& seen,
                    const std::string& aside) {
  // Set aside first, to see what was taken: removing the name itself could
  // take a note renamed over it since it was read.
  const int err = platform::RenameNoReplace(path.c_str(), aside.c_str());
  if (err != 0) return err == ENOENT;
  platform::FileIdentity taken;
  if (platform::IdentityOfName(aside.c_str(), &taken) && taken == seen &&
      platform::RemoveName(aside.c_str()) == 0)
    return true;
  // A newer note, or what no removal of a name takes (a directory): back
  // under its name, unless a newer one still took it.
  if (platform::RenameNoReplace(aside.c_str(), path.c_str()) != 0)
    platform::RemoveName(aside.c_str());
  return false;
}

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
  const std::string temp = TemporaryFor(path);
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
