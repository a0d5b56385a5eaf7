// The ten lookups.  Each builds its key, makes one read through the gateway
// (LKUP_Find2_next makes none), and turns the status and the record reached
// into a LookupResult.
#include <stdio.h>
#include <string.h>

#include "lkup.h"
#include "lookup/key_buffer.h"
#include "lookup/messages.h"
#include "record_manager/record_manager.h"

namespace lkup {
namespace {

enum Filter : unsigned {
  kNoFilter = 0,
  kPrefix = 1 << 0,       // the key read back begins with the caller's key
  kExactLength = 1 << 1,  // ... and is no longer than it
  kKind = 1 << 2,         // byte 201 of the record is the code's first byte
};

// How one lookup reads and judges.
struct Plan {
  uint16_t operation;
  int8_t key_number;
  uint16_t key_length;  // of the index key: a longer text never matches
  unsigned filters;
  bool status4_is_miss;    // status 4 gives 0 rather than -1
  const char* error_line;  // written on failure; null: failures are silent
};

constexpr uint16_t kKey0 = ENTRY_KEY_LENGTH;
constexpr uint16_t kKey1 = ENTRY_KEY1_LENGTH;
constexpr uint16_t kKey2 = ENTRY_KEY2_LENGTH;

constexpr Plan kFind1First = {
    RM_OP_GET_GREATER_OR_EQUAL, 0, kKey0, kPrefix | kKind, false, kFind1ErrorLine};
constexpr Plan kFind1Next = {RM_OP_GET_NEXT, 0, kKey0, kPrefix | kKind, false, nullptr};
constexpr Plan kFind2First = {RM_OP_GET_NEXT, 0, kKey0, kPrefix | kKind, false, kFind1ErrorLine};
constexpr Plan kFind3First = {RM_OP_GET_EQUAL, 0, kKey0, kPrefix | kKind, true, kFind3ErrorLine};
constexpr Plan kFind3Next = {RM_OP_GET_NEXT, 0, kKey0, kPrefix | kExactLength | kKind, true,
                             kFind3ErrorLine};
constexpr Plan kFind4 = {RM_OP_GET_EQUAL, 1, kKey1, kNoFilter, true, kFind3ErrorLine};
constexpr Plan kFind5 = {
    RM_OP_GET_GREATER_OR_EQUAL, 0, kKey0, kPrefix | kKind, false, kFind1ErrorLine};
constexpr Plan kFind6First = {RM_OP_GET_EQUAL, 2, kKey2, kNoFilter, true, kFind6ErrorLine};
constexpr Plan kFind6Next = {RM_OP_GET_NEXT, 2, kKey2, kNoFilter, true, kFind6ErrorLine};

// A record-sized buffer of the function's own.
struct ReadBuffer {
  unsigned char bytes[READ_DATA_LENGTH];
};

LookupResult failed(const Plan& plan, int16_t status) {
  if (status == RM_STATUS_KEY_NOT_FOUND && plan.status4_is_miss) return LOOKUP_MISS;
  if (plan.error_line != nullptr) printf(plan.error_line, status);
  return LOOKUP_FAILURE;
}

// Input the key buffer cannot hold, or a null key, code or part: answered
// as the record manager answers a key buffer that is too short.
LookupResult refused(const Plan& plan) { return failed(plan, RM_STATUS_KEY_BUFFER_TOO_SHORT); }

int16_t read(const Plan& plan, PositionBlock* block, void* data, KeyBuffer* key) {
  uint16_t length = READ_DATA_LENGTH;
  return record_manager_call(plan.operation, block, data, &length, key->bytes, plan.key_number);
}

bool kind_matches(const void* data, const char* code) {
  // A null data buffer has no kind to compare.
  return data != nullptr && static_cast<const unsigned char*>(data)[ENTRY_KIND_OFFSET] ==
                                static_cast<unsigned char>(code[0]);
}

// The lookups by a text of key 0: Find1, Find2_first, Find3, Find5.
LookupResult find_text(const Plan& plan, PositionBlock* block, const char* text, const char* code,
                       void* data) {
  KeyBuffer key;
  size_t length;
  if (code == nullptr || !build_key(&key, &length, text)) return refused(plan);
  int16_t status = read(plan, block, data, &key);
  if (status != RM_STATUS_SUCCESS) return failed(plan, status);
  // The record manager writes back the index key only: past it the buffer
  // still holds the caller's text.
  if (length > plan.key_length) return LOOKUP_MISS;
  if ((plan.filters & kPrefix) && !has_prefix(key, text, length)) return LOOKUP_MISS;
  if ((plan.filters & kExactLength) && key_text_length(key) != length) return LOOKUP_MISS;
  if ((plan.filters & kKind) && !kind_matches(data, code)) return LOOKUP_MISS;
  return LOOKUP_MATCH;
}

// Appends n bytes at *at.
void append(char** at, const char* bytes, size_t n) {
  memcpy(*at, bytes, n);
  *at += n;
}

// Writes Find6's trace: head, the saved key's text, the key buffer's (up to
// its NUL, all of it when it has none).  Put together here rather than by
// printf, whose parsing of the format cost a lookup some 450 instructions;
// still one stdio call, so that lines from several threads never interleave.
void write_trace(const char* head, const KeyBuffer& saved, size_t saved_length,
                 const KeyBuffer& key) {
  char line[sizeof kFind6FirstTraceHead + 2 * sizeof(KeyBuffer) + sizeof kFind6TraceMiddle +
            sizeof kFind6TraceTail];
  char* at = line;
  append(&at, head, strlen(head));
  append(&at, saved.bytes, saved_length);
  append(&at, kFind6TraceMiddle, sizeof kFind6TraceMiddle - 1);
  append(&at, key.bytes, key_text_length(key));
  append(&at, kFind6TraceTail, sizeof kFind6TraceTail - 1);
  fwrite(line, 1, static_cast<size_t>(at - line), stdout);
}

// The lookups along key 2: the record is accepted when its key is the one
// built; a trace line is written on every successful read.
LookupResult find_key2(const Plan& plan, const char* trace_head, PositionBlock* block,
                       const char* part1, const char* part2, const char* part3, void* data) {
  KeyBuffer key;
  size_t length;
  if (!build_key(&key, &length, part1, part2, part3, "0")) return refused(plan);
  KeyBuffer saved;
  memcpy(&saved, &key, sizeof saved);
  int16_t status = read(plan, block, data, &key);
  if (status != RM_STATUS_SUCCESS) return failed(plan, status);
  bool same = length <= plan.key_length && same_text(saved, key);
  write_trace(trace_head, saved, length, key);
  return same ? LOOKUP_MATCH : LOOKUP_MISS;
}

}  // namespace
}  // namespace lkup

using lkup::find_key2;
using lkup::find_text;

extern "C" {

LKUP_API LookupResult LKUP_CALL LKUP_Find1_first(PositionBlock* block, const char* key,
                                                 const char* code, void* data_buffer) {
  return find_text(lkup::kFind1First, block, key, code, data_buffer);
}

LKUP_API LookupResult LKUP_CALL LKUP_Find1_next(PositionBlock* block, const char* key,
                                                const char* code, void* data_buffer) {
  return find_text(lkup::kFind1Next, block, key, code, data_buffer);
}

LKUP_API LookupResult LKUP_CALL LKUP_Find2_first(PositionBlock* block, const char* key,
                                                 const char* code) {
  lkup::ReadBuffer own;
  memset(&own, 0, sizeof own);
  return find_text(lkup::kFind2First, block, key, code, &own);
}

LKUP_API LookupResult LKUP_CALL LKUP_Find2_next(const void*, const void*, const void*) { return 0; }

LKUP_API LookupResult LKUP_CALL LKUP_Find3_first(PositionBlock* block, const char* key,
                                                 const char* code, void* data_buffer) {
  return find_text(lkup::kFind3First, block, key, code, data_buffer);
}

LKUP_API LookupResult LKUP_CALL LKUP_Find3_next(PositionBlock* block, const char* key,
                                                const char* code, void* data_buffer) {
  return find_text(lkup::kFind3Next, block, key, code, data_buffer);
}

LKUP_API LookupResult LKUP_CALL LKUP_Find4(PositionBlock* block, const char* key_part1,
                                           const char* key_part2, void* data_buffer) {
  const lkup::Plan& plan = lkup::kFind4;
  lkup::KeyBuffer key;
  size_t length;
  if (!lkup::build_key(&key, &length, key_part1, key_part2, "0")) return lkup::refused(plan);
  int16_t status = lkup::read(plan, block, data_buffer, &key);
  if (status != RM_STATUS_SUCCESS) return lkup::failed(plan, status);
  // Equal along the index key's length only: a longer text is not found.
  return length <= plan.key_length ? LOOKUP_MATCH : LOOKUP_MISS;
}

LKUP_API LookupResult LKUP_CALL LKUP_Find5(PositionBlock* block, const char* key,
                                           const char* code) {
  lkup::ReadBuffer own;  // handed over unfilled; the read fills it
  return find_text(lkup::kFind5, block, key, code, &own);
}

LKUP_API LookupResult LKUP_CALL LKUP_Find6_first(PositionBlock* block, const char* key_part1,
                                                 const char* key_part2, const char* key_part3,
                                                 void* data_buffer) {
  return find_key2(lkup::kFind6First, lkup::kFind6FirstTraceHead, block, key_part1, key_part2,
                   key_part3, data_buffer);
}

LKUP_API LookupResult LKUP_CALL LKUP_Find6_next(PositionBlock* block, const char* key_part1,
                                                const char* key_part2, const char* key_part3,
                                                void* data_buffer) {
  return find_key2(lkup::kFind6Next, lkup::kFind6NextTraceHead, block, key_part1, key_part2,
                   key_part3, data_buffer);
}

}  // extern "C"
