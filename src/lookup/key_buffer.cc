#include "lookup/key_buffer.h"

#include <string.h>

namespace lkup {
namespace {

// strlen that stops looking after limit bytes (then returns limit + 1), so
// that an over-long or unterminated input is never scanned to its end.
size_t bounded_length(const char* text, size_t limit) { return strnlen(text, limit + 1); }

}  // namespace

bool build_key(KeyBuffer* key, size_t* length, const char* part1, const char* part2,
               const char* part3, const char* part4) {
  *length = 0;
  const char* const parts[] = {part1, part2, part3, part4};
  size_t used = 0;
  for (const char* part : parts) {
    size_t n = part != nullptr ? bounded_length(part, kKeyTextMax - used) : 0;
    if (part == nullptr || n > kKeyTextMax - used) {
      memset(key->bytes, 0, sizeof key->bytes);
      return false;
    }
    memcpy(key->bytes + used, part, n);
    used += n;
  }
  // The parts fill the start; only the rest is cleared.
  memset(key->bytes + used, 0, sizeof key->bytes - used);
  *length = used;
  return true;
}

size_t key_text_length(const KeyBuffer& key) {
  const void* nul = memchr(key.bytes, '\0', sizeof key.bytes);
  return nul != nullptr ? static_cast<const char*>(nul) - key.bytes : sizeof key.bytes;
}

bool has_prefix(const KeyBuffer& key, const char* text, size_t length) {
  return memcmp(key.bytes, text, length) == 0;
}

bool same_text(const KeyBuffer& a, const KeyBuffer& b) {
  return strncmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

}  // namespace lkup
