// sorted_runs.cc - the sorted load's temporary file of runs.
#include "lmdb/sorted_runs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lmdb/backend.h"
#include "platform/process.h"

namespace recmgr {

namespace {

// Gathers entries in a memory buffer, writes them to one temporary file and reads stretches of it
// back. Append hands the buffer to Flush once it is large enough, and ReadAt sees only flushed
// bytes. Each RunReader slides its own buffer over one run, so several can read the same RunFile
// in turn.
constexpr size_t kWriteBuffer = size_t{1} << 20;
constexpr size_t kReadBuffer = size_t{64} << 10;

}  // namespace

int CompareKeys(const uint8_t* a, size_t a_length, const uint8_t* b, size_t b_length) {
  int c = std::memcmp(a, b, std::min(a_length, b_length));
  if (c != 0) return c;
  return a_length < b_length ? -1 : a_length > b_length ? 1 : 0;
}

RunFile::~RunFile() { platform::CloseFile(file_); }

int RunFile::Create(const std::string& file_name) {
  // Starts as EEXIST to enter the loop; an error other than EEXIST ends the attempts at once.
  int err = EEXIST;
  // A name planted ahead is refused, and the next attempt takes another.
  for (int attempt = 0; attempt < 8 && err == EEXIST; ++attempt) {
    const std::string name = file_name + ".sorting." + std::to_string(platform::ProcessId()) + "." +
                             std::to_string(UnguessableNumber());
    err = platform::CreateTemporary(name.c_str(), &file_);
  }
  if (err != 0) file_ = platform::kNoFile;
  return err;
}

int RunFile::Append(const uint8_t* entry, size_t length) {
  buffer_.append(reinterpret_cast<const char*>(entry), length);
  return buffer_.size() >= kWriteBuffer ? Flush() : 0;
}

int RunFile::Flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    int64_t n = platform::WriteAt(file_, buffer_.data() + done, buffer_.size() - done, end_ + done);
    if (n < 0) return errno != 0 ? errno : EIO;
    // A write that makes no progress would repeat forever, so it counts as a full disk.
    if (n == 0) return ENOSPC;
    done += size_t(n);
  }
  // Moved only after everything is written: a failed flush keeps the buffer and offset unchanged.
  end_ += buffer_.size();
  buffer_.clear();
  return 0;
}

int RunFile::ReadAt(void* buffer, size_t length, uint64_t offset, size_t* got) const {
  size_t done = 0;
  while (done < length) {
    int64_t n = platform::ReadAt(file_, static_cast<uint8_t*>(buffer) + done, length - done,
                                 offset + done);
    if (n < 0) return errno != 0 ? errno : EIO;
    // The end of the file is not an error here; callers compare *got with what they asked for.
    if (n == 0) break;
    done += size_t(n);
  }
  *got = done;
  return 0;
}

int RunReader::Next(HeldEntry* out, bool* more) {
  // Keep a whole entry of the largest size in the buffer, or the run's end.
  if (filled_ - pos_ < kMaxEntryBytes && at_ < end_) {
    if (buffer_.empty()) buffer_.resize(kReadBuffer);
    // Slides the unread tail to the front. With 136 bytes left of 65536, up to 65400 more are read
    // behind them.
    std::memmove(buffer_.data(), buffer_.data() + pos_, filled_ - pos_);
    filled_ -= pos_;
    pos_ = 0;
    const size_t want = size_t(std::min<uint64_t>(buffer_.size() - filled_, end_ - at_));
    size_t got = 0;
    int err = file_->ReadAt(buffer_.data() + filled_, want, at_, &got);
    if (err != 0) return err;
    if (got != want) return EIO;
    filled_ += got;
    at_ += got;
  }
  if (pos_ == filled_) {
    *more = false;
    return 0;
  }
  // Nine bytes must be present before the length byte can be read.
  if (filled_ - pos_ < 9 || filled_ - pos_ < 9 + size_t(buffer_[pos_ + 8])) return EIO;
  const uint8_t* e = buffer_.data() + pos_;
  *out = HeldEntry{e, e + 9, e[8]};
  pos_ += 9 + e[8];
  *more = true;
  return 0;
}

}  // namespace recmgr
