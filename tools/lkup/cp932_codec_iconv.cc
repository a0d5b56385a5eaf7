// cp932_codec.h through glibc's iconv.
#include "cp932_codec.h"

#include <iconv.h>

#include <cerrno>

namespace lkup_tool {
namespace {

// One iconv descriptor per thread and direction, opened on first use.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    // A failed iconv_open leaves -1, which must not be closed.
    if (ok()) iconv_close(cd_);
  }
  // A copy would close the same descriptor twice.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    return cd_;
  }

 private:
  iconv_t cd_;
};

}  // namespace

EncodeOutcome encode_cp932(std::string_view utf8, std::string& out, std::size_t& fault_at) {
  // An iconv descriptor holds conversion state, so threads cannot share one. A failed open is kept
  // too and not retried in that thread.
  thread_local Converter to("CP932", "UTF-8");
  if (!to.ok()) return EncodeOutcome::kUnavailable;
  iconv_t cd = to.get();
  char* in_p = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char buffer[1024];
  while (in_left > 0) {
    char* out_p = buffer;
    std::size_t out_left = sizeof buffer;
    std::size_t rc = iconv(cd, &in_p, &in_left, &out_p, &out_left);
    // Read before append, which may allocate and change errno.
    int err = errno;
    out.append(buffer, sizeof buffer - out_left);
    // E2BIG only means a full buffer: 1500 two-byte characters make 3000 bytes and take three
    // rounds, of 1024, 1024 and 952.
    if (rc != static_cast<std::size_t>(-1) || err == E2BIG) continue;
    // iconv leaves its input at the fault: with 3 of 5 bytes left, the offset is 2.
    fault_at = utf8.size() - in_left;
    return EncodeOutcome::kStopped;
  }
  return EncodeOutcome::kDone;
}

bool decode_cp932(std::string_view bytes, std::string& utf8) {
  thread_local Converter from("UTF-8", "CP932");
  if (!from.ok()) return false;
  char out[8];
  char* in_p = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* out_p = out;
  std::size_t out_left = sizeof out;
  // A lone lead byte is incomplete input, which iconv answers with -1, so utf8 stays unchanged.
  if (iconv(from.get(), &in_p, &in_left, &out_p, &out_left) == static_cast<std::size_t>(-1) ||
      in_left != 0)
    return false;
  utf8.append(out, sizeof out - out_left);
  return true;
}

}  // namespace lkup_tool
