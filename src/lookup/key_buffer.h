// The lookups' key work buffer and the filters that read it back.
#ifndef LKUP_LOOKUP_KEY_BUFFER_H
#define LKUP_LOOKUP_KEY_BUFFER_H

#include <stddef.h>

#include "lkup.h"

namespace lkup {

// KEY_BUFFER_SIZE bytes; the record manager overwrites its start with the
// key value of the record it reaches.
struct KeyBuffer {
  char bytes[KEY_BUFFER_SIZE];
};

// The longest text a KeyBuffer holds with its terminating NUL.
constexpr size_t kKeyTextMax = KEY_BUFFER_SIZE - 1;

// Zeroes key and writes part1..part4 into it, joined, as one NUL-terminated
// text; *length receives the text's length.  Returns false, leaving key
// zeroed, when a part is null or the text would exceed kKeyTextMax bytes.
// Reads no caller string past kKeyTextMax + 1 bytes.
bool build_key(KeyBuffer* key, size_t* length, const char* part1, const char* part2 = "",
               const char* part3 = "", const char* part4 = "");

// Length of the NUL-terminated text at the start of key, at most
// KEY_BUFFER_SIZE when the record manager left no NUL in it.
size_t key_text_length(const KeyBuffer& key);

// prefix: the first `length` bytes of key equal text, case-sensitively.
bool has_prefix(const KeyBuffer& key, const char* text, size_t length);

// same key: the two buffers hold the same NUL-terminated text.
bool same_text(const KeyBuffer& a, const KeyBuffer& b);

}  // namespace lkup

#endif  // LKUP_LOOKUP_KEY_BUFFER_H
