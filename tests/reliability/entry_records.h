// Entry records made from a number, so that any process can rebuild the
// exact bytes it expects to find, and helpers that find them again along
// every key.
#ifndef RELIABILITY_ENTRY_RECORDS_H
#define RELIABILITY_ENTRY_RECORDS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lkup.h"

namespace reliability {

// Ids are below 10,000,000: the seven digits of key 1 and key 2.
constexpr uint32_t kMaxEntryId = 9999999;

// The record for id: key 0 "entry-NNNNNNN", kind 'A'..'C', key 1
// kind + 7 digits + '0', key 2 the same + '0', the id little-endian at 211,
// then a variable part of 0..299 bytes with runs of NULs.
std::vector<unsigned char> MakeEntry(uint32_t id);
std::string EntryText(uint32_t id);
std::string EntryKind(uint32_t id);    // one character
std::string EntryDigits(uint32_t id);  // seven characters

// A record that sorts after every entry along every key, so that get-next
// from any entry never reaches the end of a key path.
std::vector<unsigned char> MakeSentinel();
constexpr uint32_t kSentinelId = 0xFFFFFFFFu;

// The id stored in a record, or kSentinelId if it is too short.
uint32_t EntryIdOf(const unsigned char* record, uint32_t length);

// Every lookup that should find id, through the library.  Returns "" when
// each one finds the whole record, or what went wrong.
std::string VerifyByLookups(PositionBlock* block, uint32_t id);

// Walks key key_number from its first record to its end with the record
// manager's reads.  Returns the final status (9 at a clean end) and adds
// each id met to counts; a record whose bytes are not exactly those of its
// id is added to *damaged.
int ScanKey(PositionBlock* block, int key_number, std::map<uint32_t, int>* counts, int* damaged);

// Sends stdout to /dev/null while alive: the lookups write trace lines.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace reliability

#endif
