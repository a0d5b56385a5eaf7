// The ten lookups: the exact read each makes, the filters, the status-4 and
// other-status paths, the error and trace lines byte for byte, and input the
// key buffer cannot hold.
#include <string>

#include "test_support.h"

namespace {

// The lookups' lines in Shift-JIS: 検索 then a full-width digit, an
// ideographic space before ERROR.
enum class Line { kNone, kFind1, kFind3, kFind6 };
// Builds the line expected for a failed lookup. Line::kNone stands for a lookup that fails
// silently and gives an empty string whatever the status, so the digit chosen for it by the last
// branch is never used.
std::string error_line(Line which, int status) {
  const char* digit = which == Line::kFind1   ? "\x82\x50"   // １
                      : which == Line::kFind3 ? "\x82\x52"   // ３
                                              : "\x82\x55";  // ６
  if (which == Line::kNone) return "";
  // ERROR is a separate literal because a hexadecimal escape takes in every hex digit that follows
  // it: written together, the E would become part of the escape before it.
  return std::string("*** \x8C\x9F\x8D\xF5") + digit + "\x81\x40" + "ERROR rc=[" +
         std::to_string(status) + "]***\n";
}
// "*** 検索６= [%s] [%s], 見つかったよ ***\n" (first); no blank after '=' (next)
std::string trace_line(bool first, const std::string& saved, const std::string& found) {
  // The first bracket holds the key that was searched for, the second the text in the key buffer
  // after the read.
  return std::string("*** \x8C\x9F\x8D\xF5\x82\x55") + (first ? "= [" : "=[") + saved + "] [" +
         found + "], \x8C\xA9\x82\xC2\x82\xA9\x82\xC1\x82\xBD\x82\xE6 ***\n";
}

// One lookup, called with `text` as its key (or as key part 2 between the
// fixed parts "N" and "8" of Find4 and Find6) and the code "N".
struct Lookup {
  const char* name;
  // A common signature for lookups whose parameters differ. The lambdas in the table capture
  // nothing, so they convert to this plain function pointer; those for lookups with a buffer of
  // their own ignore the data argument.
  LookupResult (*run)(PositionBlock*, const char* text, void* data);
  uint16_t operation;
  int8_t key_number;
  bool own_buffer;         // reads into a buffer of its own, not the caller's
  const char* key_before;  // the built key: key_before + text + key_after
  const char* key_after;
  // Status 4 is either a quiet miss, giving 0 and no line, or is treated like any other failure,
  // giving -1 and the error line if the lookup has one.
  LookupResult on_status4;
  // The digit in the line need not match the lookup's name: Find2_first and Find5 report with the
  // digit 1, and Find4 with the digit 3.
  Line error;
};

// Each row states the exact read expected of one lookup. For the text 1234567, Find4 must build
// N12345670, nine characters for key 1, and both Find6 forms N123456780, ten characters for key 2;
// the others search key 0 with the text alone. Find2_next has no row because it makes no read.
const Lookup kLookups[] = {
    {"Find1_first",
     [](PositionBlock* b, const char* t, void* d) { return LKUP_Find1_first(b, t, "N", d); }, 9, 0,
     false, "", "", -1, Line::kFind1},
    {"Find1_next",
     [](PositionBlock* b, const char* t, void* d) { return LKUP_Find1_next(b, t, "N", d); }, 6, 0,
     false, "", "", -1, Line::kNone},
    {"Find2_first",
     [](PositionBlock* b, const char* t, void*) { return LKUP_Find2_first(b, t, "N"); }, 6, 0, true,
     "", "", -1, Line::kFind1},
    {"Find3_first",
     [](PositionBlock* b, const char* t, void* d) { return LKUP_Find3_first(b, t, "N", d); }, 5, 0,
     false, "", "", 0, Line::kFind3},
    {"Find3_next",
     [](PositionBlock* b, const char* t, void* d) { return LKUP_Find3_next(b, t, "N", d); }, 6, 0,
     false, "", "", 0, Line::kFind3},
    {"Find4", [](PositionBlock* b, const char* t, void* d) { return LKUP_Find4(b, "N", t, d); }, 5,
     1, false, "N", "0", 0, Line::kFind3},
    {"Find5", [](PositionBlock* b, const char* t, void*) { return LKUP_Find5(b, t, "N"); }, 9, 0,
     true, "", "", -1, Line::kFind1},
    {"Find6_first",
     [](PositionBlock* b, const char* t, void* d) { return LKUP_Find6_first(b, "N", t, "8", d); },
     5, 2, false, "N", "80", 0, Line::kFind6},
    {"Find6_next",
     [](PositionBlock* b, const char* t, void* d) { return LKUP_Find6_next(b, "N", t, "8", d); }, 6,
     2, false, "N", "80", 0, Line::kFind6},
};

// Test names show the lookup, not its bytes.
void PrintTo(const Lookup& lookup, std::ostream* os) { *os << lookup.name; }

// Gives the key the lookup should build from the text. With an empty text it gives just the fixed
// parts, which the length test uses to count them.
std::string built_key(const Lookup& lookup, const std::string& text) {
  return lookup.key_before + text + lookup.key_after;
}

class LookupTest : public RequesterTest, public ::testing::WithParamInterface<Lookup> {};

INSTANTIATE_TEST_SUITE_P(AllLookups, LookupTest, ::testing::ValuesIn(kLookups),
                         [](const ::testing::TestParamInfo<Lookup>& info) {
                           // The name becomes part of the test's name, so it must be unique in the
                           // table and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST_P(LookupTest, MakesItsOneReadWithAZeroedKeyBuffer) {
  const Lookup& lookup = GetParam();
  PositionBlock block;
  DataBuffer data;
  // Status 4 ends the lookup right after its read, so no filter has a say in this test.
  requester().script(Answer::with_status(4));

  lookup.run(&block, "1234567", data.bytes);

  const Call& call = only_call();
  EXPECT_EQ(call.entry, Call::kBtrcall);
  EXPECT_EQ(call.operation, lookup.operation);
  EXPECT_EQ(call.position_block, &block);
  EXPECT_EQ(call.data_length, 3925u);
  EXPECT_EQ(call.key_length, 255);
  EXPECT_EQ(call.key_number, lookup.key_number);
  // The record manager compares the bytes after the text too: all zero.
  EXPECT_EQ(call.key, padded(built_key(lookup, "1234567"), 255));
  if (lookup.own_buffer) {
    EXPECT_NE(call.data_buffer, nullptr);
    // The caller's buffer is passed to run for these lookups too, and must not be what the record
    // manager receives.
    EXPECT_NE(call.data_buffer, data.bytes);
    // Find2_first zeroes its own buffer; Find5 hands its own over unfilled.
    if (lookup.operation == 6) {
      EXPECT_EQ(call.data, zeros(3925));
    }
  } else {
    EXPECT_EQ(call.data_buffer, data.bytes);
  }
}

// Runs every lookup against status 4 and three other statuses, one of them negative and one the
// largest int16_t. The expected line for status 4 depends on the row: a quiet miss prints nothing,
// while a lookup that returns -1 prints its usual error line.
TEST_P(LookupTest, Status4AndOtherStatusesGiveTheirResultAndLine) {
  const Lookup& lookup = GetParam();
  struct Case {
    int16_t status;
    LookupResult result;
    std::string line;
  } cases[] = {
      {4, lookup.on_status4, lookup.on_status4 == 0 ? "" : error_line(lookup.error, 4)},
      {9, -1, error_line(lookup.error, 9)},
      {-2, -1, error_line(lookup.error, -2)},
      {32767, -1, error_line(lookup.error, 32767)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    StdoutCapture capture;
    PositionBlock block;
    DataBuffer data;
    requester().script(Answer::with_status(c.status));
    EXPECT_EQ(lookup.run(&block, "key", data.bytes), c.result);
    EXPECT_EQ(capture.text(), c.line);
  }
}

// The limit applies to the whole built key: 299 characters are accepted and 300 refused. Find6
// adds three fixed characters, so its longest text is 296, while Find1_first, which adds none,
// takes 299. Text that is too long and a null text both give -1 and report status 21 without
// reaching the record manager.
TEST_P(LookupTest, InputTheKeyBufferCannotHoldIsRefusedAsStatus21) {
  const Lookup& lookup = GetParam();
  const size_t fixed = built_key(lookup, "").size();
  const std::string fits(299 - fixed, 'x');
  const std::string too_long(300 - fixed, 'x');
  PositionBlock block;
  DataBuffer data;
  // A second buffer, set up in the same way and never handed to a lookup, serves as the reference
  // for showing that the refused calls wrote nothing into the first.
  DataBuffer untouched;

  EXPECT_EQ(lookup.run(&block, too_long.c_str(), data.bytes), -1);
  EXPECT_EQ(lookup.run(&block, nullptr, data.bytes), -1);
  EXPECT_TRUE(requester().calls().empty());
  EXPECT_EQ(output(), error_line(lookup.error, 21) + error_line(lookup.error, 21));
  EXPECT_EQ(memcmp(data.bytes, untouched.bytes, sizeof data.bytes), 0);

  requester().script(Answer::with_status(4));
  lookup.run(&block, fits.c_str(), data.bytes);
  // The built key is 299 characters long, but the record manager is told of 255 bytes, so only
  // that much of it is recorded.
  EXPECT_EQ(only_call().key, built_key(lookup, fits).substr(0, 255));
}

// Filters on status 0, one row per case: the lookup's key and code, what
// the record manager leaves in the key buffer and the record's kind byte.
struct FilterCase {
  // Matched by name in run_filter_case, where a name that is not listed runs Find5.
  const char* lookup;
  const char* key;
  // Only the first character counts: NV accepts a record of kind N, and an empty code accepts only
  // a kind byte of zero.
  const char* code;
  const char* found_key;
  char kind;
  LookupResult result;
};

// The Find1, Find2 and Find5 rows accept any found key that begins with the search key, letter
// case included, so apple takes apples but not applf. An empty key is a prefix of everything,
// which leaves the decision to the kind byte.
const FilterCase kFilterCases[] = {
    {"Find1_first", "apple", "N", "apple pie", 'N', 1},
    {"Find1_first", "apple", "N", "apple", 'V', 0},
    // Key 0 ignores case, the prefix filter does not.
    {"Find1_first", "apple", "N", "Apple", 'N', 0},
    {"Find1_first", "", "N", "zebra", 'N', 1},
    {"Find1_first", "", "", "zebra", '\0', 1},
    {"Find1_first", "", "", "zebra", 'N', 0},
    {"Find1_first", "apple", "NV", "apple", 'N', 1},
    {"Find1_next", "apple", "N", "apples", 'N', 1},
    {"Find1_next", "apple", "N", "applf", 'N', 0},
    {"Find2_first", "apple", "N", "apples", 'N', 1},
    {"Find2_first", "apple", "N", "APPLES", 'N', 0},
    {"Find2_first", "apple", "N", "apples", 'V', 0},
    {"Find3_first", "apple", "N", "apple", 'N', 1},
    {"Find3_first", "apple", "N", "apple", 'V', 0},
    {"Find3_first", "apple", "N", "APPLE", 'N', 0},
    // Only the next-record form demands the exact length.
    {"Find3_next", "apple", "N", "apple", 'N', 1},
    {"Find3_next", "apple", "N", "apples", 'N', 0},
    {"Find3_next", "apple", "N", "apple", 'V', 0},
    {"Find5", "apple", "N", "apple pie", 'N', 1},
    {"Find5", "apple", "N", "apricot", 'N', 0},
    {"Find5", "apple", "N", "apple", 'V', 0},
};

// Find2_first and Find5 take no data buffer, so data goes unused for them.
LookupResult run_filter_case(const FilterCase& c, PositionBlock* block, void* data) {
  const std::string name = c.lookup;
  if (name == "Find1_first") return LKUP_Find1_first(block, c.key, c.code, data);
  if (name == "Find1_next") return LKUP_Find1_next(block, c.key, c.code, data);
  if (name == "Find2_first") return LKUP_Find2_first(block, c.key, c.code);
  if (name == "Find3_first") return LKUP_Find3_first(block, c.key, c.code, data);
  if (name == "Find3_next") return LKUP_Find3_next(block, c.key, c.code, data);
  return LKUP_Find5(block, c.key, c.code);
}

using FilterTest = RequesterTest;

TEST_F(FilterTest, EachFilterAcceptsOrRejectsTheRecordReached) {
  for (const FilterCase& c : kFilterCases) {
    // The kind is shown as a number because one row has a zero byte there.
    SCOPED_TRACE(std::string(c.lookup) + " key=" + c.key + " found=" + c.found_key +
                 " kind=" + std::to_string(c.kind));
    requester().reset();
    PositionBlock block;
    DataBuffer data;
    // The kind byte leads the part of the record after the key, followed by the same seven digits
    // in every row, so the rows differ only in what the filters look at.
    const Bytes record = entry_record(c.found_key, Bytes(1, c.kind) + "1234567");
    requester().script(Answer::with_record(record, Bytes(c.found_key) + '\0'));
    EXPECT_EQ(run_filter_case(c, &block, data.bytes), c.result);
  }
  EXPECT_EQ(output(), "");
}

// The found key fails the case-sensitive prefix test, yet the record has already been read into
// the caller's buffer. Callers must go by the result, not by whether the buffer changed.
TEST_F(FilterTest, TheCallersBufferHoldsTheRecordEvenWhenRejected) {
  PositionBlock block;
  DataBuffer data;
  const Bytes record = entry_record("Apple", "N1234567");
  requester().script(Answer::with_record(record, "Apple"));
  EXPECT_EQ(LKUP_Find1_first(&block, "apple", "N", data.bytes), 0);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(data.bytes), record.size()), record);
}

// Neither the found key Q9 nor the kind Q matches the request, and the result is still 1: Find4
// checks nothing beyond the status of its read.
TEST_F(FilterTest, Find4AcceptsWhateverItsReadReaches) {
  PositionBlock block;
  DataBuffer data;
  requester().script(Answer::with_record(entry_record("x", "Q"), "Q9"));
  EXPECT_EQ(LKUP_Find4(&block, "N", "1234567", data.bytes), 1);
  EXPECT_EQ(only_call().key, padded("N12345670", 255));
  EXPECT_EQ(output(), "");
}

TEST_F(FilterTest, Find6WritesItsTraceOnEveryReadAndComparesTheKey) {
  struct Case {
    bool first;
    const char* found;
    LookupResult result;
  } cases[] = {
      {true, "N123456780", 1},  {true, "N123456781", 0}, {false, "N123456780", 1},
      {false, "V000000000", 0}, {false, "N12345678", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.found);
    StdoutCapture capture;
    PositionBlock block;
    DataBuffer data;
    // The terminator matters for the last case. The key buffer still holds the searched key
    // N123456780 when the answer is written over it, so without the zero byte the nine characters
    // N12345678 would be followed by the old 0 and would compare as equal.
    requester().script(Answer::with_record(entry_record("t", c.found), Bytes(c.found) + '\0'));
    LookupResult result = c.first ? LKUP_Find6_first(&block, "N", "1234567", "8", data.bytes)
                                  : LKUP_Find6_next(&block, "N", "1234567", "8", data.bytes);
    EXPECT_EQ(result, c.result);
    // The trace shows the searched key even though the read overwrites the key buffer, so Find6
    // has to copy the key before the call. The line appears for rejected records too.
    EXPECT_EQ(capture.text(), trace_line(c.first, "N123456780", c.found));
  }
}

TEST_F(FilterTest, Find6TraceHoldsTheLongestKeysWhole) {
  // The longest text the key buffer holds; the record manager writes back
  // its 255 bytes and the caller's text stands on after them.
  const std::string part2(299 - 3, '7');
  // 1 + 296 + 2 characters make 299. The answer replaces the first 255, so the found text is 255
  // times V followed by the last 44 characters of the searched key: 42 sevens and then 80.
  const std::string saved = "N" + part2 + "80";
  const std::string written(255, 'V');
  const std::string found = written + saved.substr(written.size());
  for (bool first : {true, false}) {
    SCOPED_TRACE(first);
    StdoutCapture capture;
    PositionBlock block;
    DataBuffer data;
    // No terminator is added this time, so the text in the key buffer runs on to the end of the
    // searched key.
    requester().script(Answer::with_record(entry_record("t", "V"), Bytes(written)));
    LookupResult result = first ? LKUP_Find6_first(&block, "N", part2.c_str(), "8", data.bytes)
                                : LKUP_Find6_next(&block, "N", part2.c_str(), "8", data.bytes);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(capture.text(), trace_line(first, saved, found));
  }
}

// The code and the outer key parts are checked before any read, just like the text. Each refusal
// prints its lookup's own error line, in the order of the calls.
TEST_F(FilterTest, NullCodeOrPartIsRefusedAsStatus21) {
  PositionBlock block;
  DataBuffer data;
  EXPECT_EQ(LKUP_Find1_first(&block, "a", nullptr, data.bytes), -1);
  EXPECT_EQ(LKUP_Find3_next(&block, "a", nullptr, data.bytes), -1);
  EXPECT_EQ(LKUP_Find5(&block, "a", nullptr), -1);
  EXPECT_EQ(LKUP_Find4(&block, nullptr, "a", data.bytes), -1);
  EXPECT_EQ(LKUP_Find6_next(&block, "N", "a", nullptr, data.bytes), -1);
  EXPECT_TRUE(requester().calls().empty());
  EXPECT_EQ(output(), error_line(Line::kFind1, 21) + error_line(Line::kFind3, 21) +
                          error_line(Line::kFind1, 21) + error_line(Line::kFind3, 21) +
                          error_line(Line::kFind6, 21));
}

TEST_F(FilterTest, NullDataBufferIsHandedOverAndNeverRead) {
  PositionBlock block;
  // Even a record manager that answers 0 for it leaves the kind unread.
  requester().script(Answer::with_record("", "apple"));
  EXPECT_EQ(LKUP_Find1_first(&block, "apple", "N", nullptr), 0);
  EXPECT_EQ(only_call().data_buffer, nullptr);
}

TEST_F(FilterTest, Find2NextReadsNothingAndCallsNothing) {
  PositionBlock block;
  // Filling the block with a known byte and comparing it with a copy afterwards reveals any write
  // to it.
  memset(&block, 0x5A, sizeof block);
  PositionBlock before = block;
  EXPECT_EQ(LKUP_Find2_next(&block, "k", "N"), 0);
  EXPECT_EQ(LKUP_Find2_next(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(memcmp(&block, &before, sizeof block), 0);
  EXPECT_TRUE(requester().calls().empty());
  EXPECT_EQ(output(), "");
}

}  // namespace
