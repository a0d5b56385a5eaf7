// walk_record.h - which versions of a file have had their pages
// walked, kept for the user across processes until the machine restarts.
//
// The walk of a file's pages (page_check.h) costs time and memory in
// proportion to the file, and short-lived processes reading one big file
// would each pay it.  So a process that has walked a file, or has just
// committed to it, notes the version it saw in a directory that only the
// user can write (the platform seam's StateDirectory):
//   $RECMGR_RUNTIME_DIR, or $XDG_RUNTIME_DIR/recmgr, or /tmp/recmgr-<uid>
// (made with mode 0700, and used only when it is a directory of the user's
// own that nobody else may enter).  A version is the file's device, inode
// and birth time (a file made anew or copied is another file), its size,
// its change time, which every write by any program moves on and which
// no program can set back, and the transaction id of its newest meta
// page, and the boot it was seen in.  A process whose file matches a note
// in every field skips the walk.  A note is made only once the clock has
// passed the change time it records, so that a write within the same tick
// of the clock cannot leave the change time as it was.
#ifndef RECMGR_LMDB_WALK_RECORD_H
#define RECMGR_LMDB_WALK_RECORD_H

#include <cstdint>
#include <string>

#include "lmdb/file_identity.h"
#include "platform/files.h"

namespace recmgr {

struct FileVersion {
  FileFacts facts;  // identity, birth, size and change time
  uint64_t txnid = 0;
  // The file's file system moves the change time on every write through
  // a shared map of a clean page (not tmpfs): only there may a note stand
  // for a walk.  Not part of the note.
  bool notes_apply = false;
  bool operator==(const FileVersion& o) const;
};

// The version of the open file fd whose newest transaction is txnid; false
// where the file system keeps no birth time.  known: fd's identity, where
// the caller holds the file open and knows it (platform::FactsOf).
bool VersionOf(platform::FileHandle fd, uint64_t txnid, FileVersion* out,
               const platform::FileIdentity* known = nullptr);

// Whether this user has noted exactly this version in this boot.
bool WasWalked(const FileVersion& v);

// Notes v when it can be trusted to be told from any later change (the
// clock has passed its change time).  Best effort: any failure leaves no
// note, and the next process walks.  True when the note was made.
bool NoteWalked(const FileVersion& v);

// The same, first waiting (a few milliseconds at most) for the clock to
// pass v's change time: for a last note, at close.
void NoteWalkedSoon(const FileVersion& v);

// Removes the note (or note's temporary) at path only if it is still the
// file seen there: a writer may have renamed a newer note over the name
// since, and that one stays.  aside: a name of this process's own in the
// same directory, through which it goes.  True when it is gone (removed,
// or already taken by another pruner); false while a note is there.
bool RemoveNoteSeen(const std::string& path, const platform::FileIdentity& seen,
                    const std::string& aside);

// What this user's notes say of a version (known: VersionOf told it), as
// an opener finds it: noted (its walk is skipped), not noted (walked), or
// why notes are not used for it at all.
enum class WalkNote { kNoted, kNotNoted, kUnusedOnFileSystem, kNoBirthTime, kNoDirectory };
WalkNote NoteStateOf(bool known, const FileVersion& v);

// The name of the file system fd is on ("tmpfs"), or its type in hex.
std::string FileSystemName(platform::FileHandle fd);

}  // namespace recmgr

#endif  // RECMGR_LMDB_WALK_RECORD_H
