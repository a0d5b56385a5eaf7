// Reads a fuzz input as a stream of choices; past its end every read gives
// zeros, so any input is a complete script.
#ifndef FUZZ_INPUT_H
#define FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t U8() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  // count bytes of the input (zeros past its end).
  std::vector<uint8_t> Bytes(size_t count) {
    std::vector<uint8_t> out(count, 0);
    const size_t have = at_ < size_ ? std::min(count, size_ - at_) : 0;
    if (have) std::memcpy(out.data(), data_ + at_, have);
    at_ += have;
    return out;
  }
  // A string of up to max_length bytes, without NULs.
  std::string Text(size_t max_length) {
    const size_t length = max_length ? U16() % (max_length + 1) : 0;
    std::string text;
    for (size_t i = 0; i < length && !empty(); ++i) {
      const uint8_t c = U8();
      text.push_back(static_cast<char>(c ? c : 'a'));
    }
    return text;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A heap copy of text with its NUL and not one byte more, so that any read
// past the terminator is caught by AddressSanitizer.
class ExactString {
 public:
  explicit ExactString(const std::string& text) : bytes_(new char[text.size() + 1]) {
    std::memcpy(bytes_, text.c_str(), text.size() + 1);
  }
  ~ExactString() { delete[] bytes_; }
  ExactString(const ExactString&) = delete;
  ExactString& operator=(const ExactString&) = delete;
  const char* get() const { return bytes_; }

 private:
  char* bytes_;
};

// A fresh directory for the files of one fuzz run: on /dev/shm where it
// exists, so that the record manager's flushes cost little.
std::string FuzzScratchDirectory(const char* name);
// Replaces dst by a copy of src (a new inode, as a fresh file would be).
void FuzzCopyFile(const std::string& src, const std::string& dst);
// Sends the library's lines to /dev/null for the whole run.
void FuzzSilenceStdout();

#endif
