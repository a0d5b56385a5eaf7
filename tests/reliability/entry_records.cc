/*
 * Builds test records in which every byte follows from an id, and checks stored ones by building
 * them again and comparing. MakeEntry joins the text, kind and digits helpers into one record;
 * VerifyByLookups asks the lookup functions for a single id, while ScanKey walks a key and
 * rebuilds whatever id each record carries. Writer and checker may be different processes, since
 * they need to share only ids.
 */
#include "entry_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "recmgr.h"

namespace reliability {

std::string EntryText(uint32_t id) {
  char text[32];
  // Seven is a minimum width: a larger id, which ScanKey may read from a damaged record, prints up
  // to ten digits and still fits.
  std::snprintf(text, sizeof text, "entry-%07u", id);
  return text;
}

std::string EntryKind(uint32_t id) { return std::string(1, "ABC"[id % 3]); }

std::string EntryDigits(uint32_t id) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%07u", id);
  return digits;
}

// Low byte first on any host, as EntryIdOf reads it back: 5000 is 0x1388, stored as 88 13 00 00.
static void PutId(std::vector<unsigned char>* r, uint32_t id) {
  for (int i = 0; i < 4; ++i) (*r)[211 + i] = static_cast<unsigned char>(id >> (8 * i));
}

std::vector<unsigned char> MakeEntry(uint32_t id) {
  // Id 1 gives 7919 % 300 = 119 extra bytes. For large ids the unsigned product wraps, with the
  // same result in each process.
  const size_t variable = (id * 7919u) % 300;
  std::vector<unsigned char> r(ENTRY_FIXED_LENGTH + variable, 0);
  const std::string text = EntryText(id);
  std::memcpy(r.data(), text.data(), text.size());
  const std::string key1 = EntryKind(id) + EntryDigits(id) + "00";
  std::memcpy(r.data() + ENTRY_KIND_OFFSET, key1.data(), key1.size());
  PutId(&r, id);
  for (size_t i = 0; i < variable; ++i)
    r[ENTRY_FIXED_LENGTH + i] = (i % 16 < 8) ? 0 : static_cast<unsigned char>(id + i);
  return r;
}

std::vector<unsigned char> MakeSentinel() {
  std::vector<unsigned char> r(ENTRY_FIXED_LENGTH, 0);
  // In byte order 'z' follows the 'e' of "entry-", and 'Z' follows the kinds 'A' to 'C'.
  std::memcpy(r.data(), "zzzz-sentinel", 13);
  std::memcpy(r.data() + ENTRY_KIND_OFFSET, "Z999999900", 10);
  PutId(&r, kSentinelId);
  return r;
}

uint32_t EntryIdOf(const unsigned char* record, uint32_t length) {
  if (length < ENTRY_FIXED_LENGTH) return kSentinelId;
  uint32_t id = 0;
  for (int i = 0; i < 4; ++i) id |= uint32_t{record[211 + i]} << (8 * i);
  return id;
}

// Takes no length, so buffer must hold at least want.size() bytes; ScanKey compares the lengths
// first.
static bool SameRecord(const unsigned char* buffer, const std::vector<unsigned char>& want) {
  return std::memcmp(buffer, want.data(), want.size()) == 0;
}

std::string VerifyByLookups(PositionBlock* block, uint32_t id) {
  const std::vector<unsigned char> want = MakeEntry(id);
  const std::string text = EntryText(id), kind = EntryKind(id), digits = EntryDigits(id);
  std::vector<unsigned char> buffer(READ_DATA_LENGTH);
  std::string failures;
  auto expect = [&](const char* name, LookupResult result, bool check_record) {
    if (result != LOOKUP_MATCH) {
      failures += std::string(name) + " gave " + std::to_string(result) + "; ";
    } else if (check_record && !SameRecord(buffer.data(), want)) {
      failures += std::string(name) + " read other bytes; ";
    }
    // Wipes the record just checked; otherwise a later lookup that reported a match without
    // filling the buffer would pass on the old bytes.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
  };
  expect("Find3_first", LKUP_Find3_first(block, text.c_str(), kind.c_str(), buffer.data()), true);
  expect("Find1_first", LKUP_Find1_first(block, text.c_str(), kind.c_str(), buffer.data()), true);
  expect("Find4", LKUP_Find4(block, kind.c_str(), digits.c_str(), buffer.data()), true);
  expect("Find6_first", LKUP_Find6_first(block, kind.c_str(), digits.c_str(), "0", buffer.data()),
         true);
  expect("Find5", LKUP_Find5(block, text.c_str(), kind.c_str()), false);
  return failures.empty() ? "" : EntryText(id) + ": " + failures;
}

int ScanKey(PositionBlock* block, int key_number, std::map<uint32_t, int>* counts, int* damaged) {
  std::vector<unsigned char> buffer(READ_DATA_LENGTH);
  unsigned char key[255] = {0};
  uint32_t length = READ_DATA_LENGTH;
  int16_t status = BTRCALL(RM_OP_GET_GREATER_OR_EQUAL, block, buffer.data(), &length, key,
                           sizeof key, static_cast<int8_t>(key_number));
  while (status == 0) {
    const uint32_t id = EntryIdOf(buffer.data(), length);
    ++(*counts)[id];
    if (id != kSentinelId) {
      const std::vector<unsigned char> want = MakeEntry(id);
      if (id > kMaxEntryId || length != want.size() || !SameRecord(buffer.data(), want)) ++*damaged;
    }
    // The last call left this record's length here, so the full capacity is set again before the
    // next read.
    length = READ_DATA_LENGTH;
    status = BTRCALL(RM_OP_GET_NEXT, block, buffer.data(), &length, key, sizeof key,
                     static_cast<int8_t>(key_number));
  }
  return status;
}

QuietStdout::QuietStdout() {
  // Text buffered so far belongs to the real stdout, so it goes out before the switch.
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
}

QuietStdout::~QuietStdout() {
  // Flushed while stdout still points at /dev/null, or buffered trace lines would appear after the
  // restore.
  std::fflush(stdout);
  if (saved_ >= 0) {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
}

}  // namespace reliability
