// Loads lkup.dll as a Windows application does, beside the test requester
// (a w3btrv7.dll that records calls), and checks over real calls: the
// sixteen exports by name and by ordinal, that each call leaves the stack
// balanced (stdcall), the calls that reach the requester, and the result of
// each function.  The library's lines go to standard output; the test
// driver compares those bytes with what "--expected" writes.  With --real,
// beside our own w3btrv7.dll instead: the same exports, stack balance and
// version, and the functions' results and lines over a real entry file.
//
//   lkup_dll_test.exe [--real]             run the checks; findings go to
//                                          stderr, exit status 0 when
//                                          every check passed
//   lkup_dll_test.exe --expected [--real]  write, in binary mode, the bytes
//                                          that standard output holds
//                                          after the checks
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "entry_creation_block.h"
#include "lkup.h"
#include "test_requester.h"

extern "C" int32_t stack_probe_call(const void* function, const uint32_t* args, int32_t count,
                                    int32_t* esp_change);

namespace {

// The export table: names in alphabetical order at ordinals 1 to 16, and
// how many 32-bit argument words each function removes from the stack.
struct Export {
  const char* name;
  int arguments;
};
const Export kExports[16] = {
    {"LKUP_Close", 1},       {"LKUP_Create", 1},      {"LKUP_Find1_first", 4},
    {"LKUP_Find1_next", 4},  {"LKUP_Find2_first", 3}, {"LKUP_Find2_next", 3},
    {"LKUP_Find3_first", 4}, {"LKUP_Find3_next", 4},  {"LKUP_Find4", 4},
    {"LKUP_Find5", 3},       {"LKUP_Find6_first", 5}, {"LKUP_Find6_next", 5},
    {"LKUP_Info", 2},        {"LKUP_Insert", 3},      {"LKUP_Open", 2},
    {"LKUP_Stop", 0},
};

// The library's lines as Shift-JIS bytes, without the line end.
const char kCreated[] = "%s created successfully.";
const char kCreateError[] = "Error creating %s. status = %d";
// "*** 検索１　ERROR rc=[%d]***"
const char kFind1Error[] =
    "*** \x8C\x9F\x8D\xF5\x82\x50\x81\x40"
    "ERROR rc=[%d]***";
// "*** 検索３　ERROR rc=[%d]***"
const char kFind3Error[] =
    "*** \x8C\x9F\x8D\xF5\x82\x52\x81\x40"
    "ERROR rc=[%d]***";
// "*** 検索６= [%s] [%s], 見つかったよ ***"
const char kFind6FirstTrace[] =
    "*** \x8C\x9F\x8D\xF5\x82\x55= [%s] [%s], "
    "\x8C\xA9\x82\xC2\x82\xA9\x82\xC1\x82\xBD\x82\xE6 ***";
// "*** 検索６=[%s] [%s], 見つかったよ ***"
const char kFind6NextTrace[] =
    "*** \x8C\x9F\x8D\xF5\x82\x55=[%s] [%s], "
    "\x8C\xA9\x82\xC2\x82\xA9\x82\xC1\x82\xBD\x82\xE6 ***";
const char kInfoTitle[] = "++++++++++ %-32s ++++++++++";
// "  ﾚｺｰﾄﾞ長       = %5d | ﾍﾟｰｼﾞ･ｻｲｽﾞ    = %5d | ｲﾝﾃﾞｯｸｽ数  %5d"
const char kInfoSizes[] =
    "  \xDA\xBA\xB0\xC4\xDE\x92\xB7       = %5d | "
    "\xCD\xDF\xB0\xBC\xDE\xA5\xBB\xB2\xBD\xDE    = %5d | "
    "\xB2\xDD\xC3\xDE\xAF\xB8\xBD\x90\x94  %5d";
// "  登録済ﾚｺｰﾄﾞ数 = %5d | 未使用ﾍﾟｰｼﾞ数 = %5d | ﾌｧｲﾙ･ﾌﾗｸﾞ 0x%04x"
const char kInfoCounts[] =
    "  \x93\x6F\x98\x5E\x8D\xCF\xDA\xBA\xB0\xC4\xDE\x90\x94 = %5d | "
    "\x96\xA2\x8E\x67\x97\x70\xCD\xDF\xB0\xBC\xDE\x90\x94 = %5d | "
    "\xCC\xA7\xB2\xD9\xA5\xCC\xD7\xB8\xDE 0x%04x";
// "    ｷｰ･ﾎﾟｼﾞｼｮﾝ  = %5d | ｷｰ･ｻｲｽﾞ       = %5d | ｷｰ･ﾌﾗｸﾞ   0x%04x "
const char kInfoSegment[] =
    "    \xB7\xB0\xA5\xCE\xDF\xBC\xDE\xBC\xAE\xDD  = %5d | "
    "\xB7\xB0\xA5\xBB\xB2\xBD\xDE       = %5d | "
    "\xB7\xB0\xA5\xCC\xD7\xB8\xDE   0x%04x ";

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char line[512];
  std::snprintf(line, sizeof line, pattern, args...);
  return line;
}

// What standard output holds after the checks below, line by line, in the
// order the calls are made.
std::vector<std::string> expected_lines() {
  return {
      format(kCreated, "entry.dat"),
      format(kCreateError, "bad.dat", 18),
      format(kInfoTitle, "entry.dat"),
      format(kInfoSizes, 215, 4096, 3),
      format(kInfoCounts, 0, 0, 0x0009),
      format(kInfoSegment, 1, 201, 0x0501),
      format(kInfoSegment, 202, 9, 0x0101),
      format(kInfoSegment, 202, 10, 0x0101),
      format(kFind1Error, 4),
      format(kFind3Error, 9),
      format(kFind6FirstTrace, "K123450", "K123450"),
      format(kFind6NextTrace, "K123450", "K123451"),
      format(kFind1Error, 21),
  };
}

// The same over our requester and a real file (--real): what the file
// holds decides each result.
std::vector<std::string> expected_real_lines() {
  return {
      format(kCreated, "entry.dat"),
      format(kCreateError, "no_such_directory\\bad.dat", 25),
      format(kInfoTitle, "entry.dat"),
      format(kInfoSizes, 215, 4096, 3),
      format(kInfoCounts, 0, 0, 0x0009),
      format(kInfoSegment, 1, 201, 0x0501),
      format(kInfoSegment, 202, 9, 0x0101),
      format(kInfoSegment, 202, 10, 0x0101),
      format(kFind6FirstTrace, "K123450", "K123450"),
      format(kFind6NextTrace, "K123450", "K123451"),
      format(kFind1Error, 9),
      format(kFind3Error, 9),
      format(kFind1Error, 21),
  };
}

int checks = 0;
int failures = 0;
std::string section;

void check(bool ok, const char* what, int line) {
  ++checks;
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "dll_test.cc:%d: [%s] check failed: %s\n", line, section.c_str(), what);
}
#define CHECK(condition) check((condition), #condition, __LINE__)

uint32_t word(const void* pointer) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

const void* address(FARPROC procedure) {
  return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(procedure));
}

template <typename Function>
Function resolve(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<uintptr_t>(GetProcAddress(module, name)));
}

struct Requester {
  TestRequesterResetFn reset = nullptr;
  TestRequesterPushFn push = nullptr;
  TestRequesterCountFn count = nullptr;
  TestRequesterCallFn call = nullptr;

  bool load(HMODULE module) {
    reset = resolve<TestRequesterResetFn>(module, "test_requester_reset");
    push = resolve<TestRequesterPushFn>(module, "test_requester_push");
    count = resolve<TestRequesterCountFn>(module, "test_requester_count");
    call = resolve<TestRequesterCallFn>(module, "test_requester_call");
    return reset && push && count && call;
  }
  // The one call a function made, or null (and a failed check) when it
  // made none or more than one.
  const TestRequesterCall* only_call(int line) {
    check(count() == 1, "exactly one requester call", line);
    return count() == 1 ? call(0) : nullptr;
  }
  void answer(int16_t status, const void* record = nullptr, uint32_t record_length = 0,
              const char* key = nullptr) {
    push(status, record, record_length, key, key ? static_cast<uint32_t>(std::strlen(key) + 1) : 0);
  }
};

Requester requester;
const void* functions[17];  // by ordinal

// Calls the export at ordinal through the stack probe and checks that the
// callee removed exactly its argument words.
int32_t call(int ordinal, const std::vector<uint32_t>& words) {
  const Export& e = kExports[ordinal - 1];
  if (static_cast<int>(words.size()) != e.arguments) {
    ++failures;
    std::fprintf(stderr, "[%s] %s takes %d words, not %d\n", section.c_str(), e.name, e.arguments,
                 static_cast<int>(words.size()));
    return -2;
  }
  int32_t esp_change = 1;
  int32_t result = stack_probe_call(functions[ordinal], words.data(),
                                    static_cast<int32_t>(words.size()), &esp_change);
  ++checks;
  if (esp_change != 0) {
    ++failures;
    std::fprintf(stderr, "[%s] %s: ESP moved by %d bytes over the call\n", section.c_str(), e.name,
                 static_cast<int>(esp_change));
  }
  return result;
}

enum Ordinal {
  kClose = 1,
  kCreate,
  kFind1First,
  kFind1Next,
  kFind2First,
  kFind2Next,
  kFind3First,
  kFind3Next,
  kFind4,
  kFind5,
  kFind6First,
  kFind6Next,
  kInfo,
  kInsert,
  kOpen,
  kStop
};

bool bytes_are(const uint8_t* bytes, const void* expected, size_t n) {
  return std::memcmp(bytes, expected, n) == 0;
}
bool all_zero(const uint8_t* bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (bytes[i] != 0) return false;
  return true;
}
// The key buffer as a lookup sends it: key, then zeros.
bool key_sent_is(const TestRequesterCall* c, const char* key) {
  size_t n = std::strlen(key);
  return c->key_copied == 255 && bytes_are(c->key, key, n) && all_zero(c->key, n, c->key_copied);
}

// An entry record whose kind byte is kind, followed by rest.
std::vector<uint8_t> entry(const char* text, char kind, const char* rest = "") {
  std::vector<uint8_t> record(ENTRY_FIXED_LENGTH, 0);
  std::memcpy(record.data(), text, std::strlen(text));
  record[ENTRY_KIND_OFFSET] = static_cast<uint8_t>(kind);
  std::memcpy(record.data() + ENTRY_KIND_OFFSET + 1, rest, std::strlen(rest));
  return record;
}

void check_stack_probe() {
  section = "stack probe";
  // The probe itself: a cdecl callee leaves its arguments, a stdcall one
  // removes them.
  struct Local {
    static int32_t __cdecl cdecl3(int32_t a, int32_t b, int32_t c) { return a + b + c; }
    static int32_t __stdcall stdcall3(int32_t a, int32_t b, int32_t c) { return a * b * c; }
  };
  const uint32_t args[3] = {2, 3, 4};
  int32_t change = 1;
  CHECK(stack_probe_call(reinterpret_cast<const void*>(&Local::cdecl3), args, 3, &change) == 9);
  CHECK(change == -12);
  CHECK(stack_probe_call(reinterpret_cast<const void*>(&Local::stdcall3), args, 3, &change) == 24);
  CHECK(change == 0);
}

void check_load_and_unload(HMODULE requester_module) {
  section = "load and unload";
  requester.reset();
  HMODULE lkup = LoadLibraryA("lkup.dll");
  CHECK(lkup != nullptr);
  if (lkup != nullptr) CHECK(FreeLibrary(lkup) != 0);
  CHECK(GetModuleHandleA("lkup.dll") == nullptr);
  CHECK(requester.count() == 0);
  CHECK(GetModuleHandleA("w3btrv7.dll") == requester_module);
}

bool check_exports(HMODULE lkup) {
  section = "exports";
  bool all = true;
  for (int ordinal = 1; ordinal <= 16; ++ordinal) {
    const Export& e = kExports[ordinal - 1];
    const void* by_name = address(GetProcAddress(lkup, e.name));
    const void* by_ordinal =
        address(GetProcAddress(lkup, MAKEINTRESOURCEA(static_cast<WORD>(ordinal))));
    if (by_name == nullptr || by_name != by_ordinal) {
      all = false;
      std::fprintf(stderr, "[exports] %s: by name %p, by ordinal %d %p\n", e.name, by_name, ordinal,
                   by_ordinal);
    }
    functions[ordinal] = by_name;
    // No decorated name is exported besides the plain one.
    std::string decorated = std::string(e.name) + "@" + std::to_string(4 * e.arguments);
    CHECK(GetProcAddress(lkup, decorated.c_str()) == nullptr);
    CHECK(GetProcAddress(lkup, ("_" + decorated).c_str()) == nullptr);
  }
  CHECK(GetProcAddress(lkup, MAKEINTRESOURCEA(17)) == nullptr);
  CHECK(all);
  return all;
}

// The version resource states the project's version.
void check_version(const char* path) {
  section = "version resource";
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  CHECK(size != 0);
  if (size == 0) return;
  std::vector<char> info(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  CHECK(GetFileVersionInfoA(path, 0, size, info.data()) != 0);
  CHECK(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) != 0);
  if (fixed == nullptr) return;
  CHECK(fixed->dwFileVersionMS ==
        static_cast<DWORD>(MAKELONG(LKUP_VERSION_MINOR, LKUP_VERSION_MAJOR)));
  CHECK(fixed->dwFileVersionLS == static_cast<DWORD>(MAKELONG(0, LKUP_VERSION_PATCH)));
}

void check_entry_file_calls() {
  char name[KEY_BUFFER_SIZE] = "entry.dat";
  PositionBlock block;
  std::memset(&block, 0xA5, sizeof block);
  const TestRequesterCall* c;

  section = "LKUP_Create";
  requester.reset();
  requester.answer(0);
  CHECK(call(kCreate, {word(name)}) == 0);
  if ((c = requester.only_call(__LINE__)) != nullptr) {
    CHECK(c->entry == 0 && c->operation == 14);
    CHECK(c->data_length_present && c->data_length == 448);
    CHECK(c->data_copied == 448 && bytes_are(c->data, lkup_test::EntryCreationBlock().data(), 448));
    CHECK(c->key_buffer == name && c->key_length == 255);
    CHECK(c->key_number == 0);
    CHECK(c->position_block != nullptr && c->position_block != &block);
  }
  char bad[KEY_BUFFER_SIZE] = "bad.dat";
  requester.reset();
  requester.answer(18);
  CHECK(call(kCreate, {word(bad)}) == 18);  // the status, not 0

  section = "LKUP_Open";
  requester.reset();
  requester.answer(12);
  CHECK(call(kOpen, {word(name), word(&block)}) == 12);
  if ((c = requester.only_call(__LINE__)) != nullptr) {
    CHECK(c->operation == 0 && c->position_block == &block);
    CHECK(c->data_buffer != nullptr && c->data_length == 3925);
    CHECK(c->key_buffer == name && c->key_length == 255);
    CHECK(c->key_number == 0);
  }

  section = "LKUP_Insert";
  std::vector<uint8_t> record = entry("record", 'K');
  requester.reset();
  requester.answer(0);
  // Only the low 16 bits of the length word count.
  CHECK(call(kInsert, {word(&block), word(record.data()), 0x00010000u | ENTRY_FIXED_LENGTH}) == 0);
  if ((c = requester.only_call(__LINE__)) != nullptr) {
    CHECK(c->operation == 2 && c->position_block == &block);
    CHECK(c->data_buffer == record.data() && c->data_length == 215);
    CHECK(c->data_copied == 215 && bytes_are(c->data, record.data(), 215));
    CHECK(c->key_buffer != nullptr && c->key_length == 255);
    CHECK(c->key_number == 0);
  }
  requester.reset();
  requester.answer(-7);  // sign-extended to 32 bits
  CHECK(call(kInsert, {word(&block), word(record.data()), 215}) == -7);

  section = "LKUP_Close";
  requester.reset();
  requester.answer(3);
  CHECK(call(kClose, {word(&block)}) == 3);
  if ((c = requester.only_call(__LINE__)) != nullptr) {
    CHECK(c->operation == 1 && c->position_block == &block);
    CHECK(c->data_buffer == nullptr && c->key_buffer == nullptr);
    CHECK(c->key_length == 255 && c->key_number == 0);
  }

  section = "LKUP_Stop";
  requester.reset();
  requester.answer(0);
  CHECK(call(kStop, {}) == 0);
  if ((c = requester.only_call(__LINE__)) != nullptr) {
    CHECK(c->operation == 25 && c->position_block != nullptr);
    CHECK(c->data_buffer != nullptr && c->data_length == 3925);
    CHECK(c->key_buffer != nullptr && c->key_length == 255);
    CHECK(c->key_number == 0);
  }

  section = "LKUP_Info";
  uint8_t stat[80] = {};
  std::vector<uint8_t> spec = lkup_test::EntryCreationBlock();
  std::memcpy(stat, spec.data(), 64);  // the creation block's values
  requester.reset();
  CHECK(call(kInfo, {word("entry.dat"), word(stat)}) == 0);
  CHECK(requester.count() == 0);
}

// One lookup: the answer it gets, the call it must make, its result.
struct LookupCase {
  const char* what;
  int ordinal;
  const char* args[3];  // key or key parts; the code for the Find1..5 group
  int16_t status;
  const char* key_back;  // the key value the requester leaves, or null
  char kind_back;        // the kind byte of the record it returns
  uint16_t operation;
  int8_t key_number;
  const char* key_sent;
  int32_t result;
};

void check_lookups() {
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  static uint8_t buffer[READ_DATA_LENGTH];
  const LookupCase cases[] = {
      {"prefix and kind match", kFind1First, {"abc", "K"}, 0, "abcdef", 'K', 9, 0, "abc", 1},
      {"case differs", kFind1First, {"abc", "K"}, 0, "ABCdef", 'K', 9, 0, "abc", 0},
      {"status 4 fails", kFind1First, {"abc", "K"}, 4, nullptr, 0, 9, 0, "abc", -1},
      {"longer text", kFind3Next, {"abc", "K"}, 0, "abcd", 'K', 6, 0, "abc", 0},
      {"status 9", kFind3Next, {"abc", "K"}, 9, nullptr, 0, 6, 0, "abc", -1},
      {"joined key", kFind4, {"K", "1234567"}, 0, "K12345670", 'K', 5, 1, "K12345670", 1},
      {"same key", kFind6First, {"K", "12", "345"}, 0, "K123450", 'K', 5, 2, "K123450", 1},
      {"other key", kFind6Next, {"K", "12", "345"}, 0, "K123451", 'K', 6, 2, "K123450", 0},
      {"own buffer", kFind2First, {"ab", "K"}, 0, "abz", 'K', 6, 0, "ab", 1},
      {"kind differs", kFind5, {"ab", "Q"}, 0, "abz", 'K', 9, 0, "ab", 0},
  };
  for (const LookupCase& t : cases) {
    section = std::string(kExports[t.ordinal - 1].name) + ": " + t.what;
    std::vector<uint8_t> record = entry(t.key_back ? t.key_back : "", t.kind_back);
    std::memset(buffer, 0xCC, sizeof buffer);
    requester.reset();
    if (t.key_back != nullptr)
      requester.answer(t.status, record.data(), static_cast<uint32_t>(record.size()), t.key_back);
    else
      requester.answer(t.status);
    const int arguments = kExports[t.ordinal - 1].arguments;
    const bool own_buffer = t.ordinal == kFind2First || t.ordinal == kFind5;
    std::vector<uint32_t> words = {word(&block)};
    for (int i = 0; i < arguments - 1 - (own_buffer ? 0 : 1); ++i) words.push_back(word(t.args[i]));
    if (!own_buffer) words.push_back(word(buffer));
    CHECK(call(t.ordinal, words) == t.result);
    const TestRequesterCall* c = requester.only_call(__LINE__);
    if (c == nullptr) continue;
    CHECK(c->entry == 0 && c->operation == t.operation);
    CHECK(c->position_block == &block);
    CHECK(c->data_length_present && c->data_length == READ_DATA_LENGTH);
    CHECK(c->key_number == t.key_number);
    CHECK(key_sent_is(c, t.key_sent));
    if (own_buffer) {
      CHECK(c->data_buffer != buffer && c->data_buffer != nullptr);
    } else {
      CHECK(c->data_buffer == buffer);
      if (t.key_back != nullptr) CHECK(bytes_are(buffer, record.data(), record.size()));
    }
    if (t.ordinal == kFind2First)  // its own buffer is zeroed first
      CHECK(all_zero(c->data, 0, c->data_copied));
  }

  section = "LKUP_Find2_next";
  requester.reset();
  std::memset(&block, 0x5A, sizeof block);
  CHECK(call(kFind2Next, {word(&block), 2, 3}) == 0);
  CHECK(requester.count() == 0);

  section = "LKUP_Find1_first: key too long";
  std::string long_key(KEY_BUFFER_SIZE, 'a');
  requester.reset();
  CHECK(call(kFind1First, {word(&block), word(long_key.c_str()), word("K"), word(buffer)}) == -1);
  CHECK(requester.count() == 0);
}

// The entry file's functions over our requester and a real file.
void check_entry_file_real() {
  DeleteFileA("entry.dat");
  DeleteFileA("entry.dat-lock");
  char name[KEY_BUFFER_SIZE] = "entry.dat";
  char bad[KEY_BUFFER_SIZE] = "no_such_directory\\bad.dat";
  char missing[KEY_BUFFER_SIZE] = "missing.dat";
  PositionBlock block;
  std::memset(&block, 0, sizeof block);

  section = "LKUP_Create, real";
  CHECK(call(kCreate, {word(name)}) == 0);
  CHECK(GetFileAttributesA("entry.dat") != INVALID_FILE_ATTRIBUTES);
  CHECK(call(kCreate, {word(bad)}) == 25);

  section = "LKUP_Open, real";
  CHECK(call(kOpen, {word(missing), word(&block)}) == 12);
  CHECK(call(kOpen, {word(name), word(&block)}) == 0);

  section = "LKUP_Insert, real";
  // Key 0 is the text; key 1 the kind and 8 bytes after it; key 2 the
  // kind and 9 bytes.
  const std::vector<uint8_t> records[] = {
      entry("abc", 'K'),         entry("abcdef", 'K', "12345670"), entry("abz", 'K'),
      entry("xyw", 'K', "123450"), entry("xyz", 'K', "123451"),
  };
  // Only the low 16 bits of the length word count.
  for (const std::vector<uint8_t>& r : records)
    CHECK(call(kInsert, {word(&block), word(r.data()), 0x00010000u | ENTRY_FIXED_LENGTH}) == 0);
  CHECK(call(kInsert, {word(&block), word(records[0].data()), 10}) == 22);  // short of the record

  section = "LKUP_Info, real";
  uint8_t stat[80] = {};
  std::vector<uint8_t> spec = lkup_test::EntryCreationBlock();
  std::memcpy(stat, spec.data(), 64);
  CHECK(call(kInfo, {word("entry.dat"), word(stat)}) == 0);

  // In order: each lookup moves the block for the next.
  struct RealCase {
    const char* what;
    int ordinal;
    const char* args[3];
    int32_t result;
    const char* found;  // the text the data buffer holds after, or null
  };
  static uint8_t buffer[READ_DATA_LENGTH];
  const std::string long_key(KEY_BUFFER_SIZE, 'a');
  const RealCase cases[] = {
      {"prefix and kind match", kFind1First, {"abc", "K"}, 1, "abc"},
      {"longer text next", kFind3Next, {"abc", "K"}, 0, "abcdef"},
      {"case differs", kFind1First, {"abC", "K"}, 0, "abc"},
      {"kind differs", kFind5, {"ab", "Q"}, 0, nullptr},
      {"own buffer, the next record", kFind2First, {"ab", "K"}, 1, nullptr},
      {"no such text", kFind3First, {"abq", "K"}, 0, nullptr},
      {"joined key", kFind4, {"K", "1234567"}, 1, "abcdef"},
      {"joined key missing", kFind4, {"K", "7654321"}, 0, nullptr},
      {"same key", kFind6First, {"K", "12", "345"}, 1, "xyw"},
      {"other key next", kFind6Next, {"K", "12", "345"}, 0, "xyz"},
      {"past the last text", kFind1First, {"zzz", "K"}, -1, nullptr},
      {"the last text", kFind1First, {"xyz", "K"}, 1, "xyz"},
      {"past the last record", kFind3Next, {"xyz", "K"}, -1, nullptr},
      {"key too long", kFind1First, {long_key.c_str(), "K"}, -1, nullptr},
  };
  for (const RealCase& t : cases) {
    section = std::string(kExports[t.ordinal - 1].name) + ", real: " + t.what;
    std::memset(buffer, 0xCC, sizeof buffer);
    const int arguments = kExports[t.ordinal - 1].arguments;
    const bool own_buffer = t.ordinal == kFind2First || t.ordinal == kFind5;
    std::vector<uint32_t> words = {word(&block)};
    for (int i = 0; i < arguments - 1 - (own_buffer ? 0 : 1); ++i) words.push_back(word(t.args[i]));
    if (!own_buffer) words.push_back(word(buffer));
    CHECK(call(t.ordinal, words) == t.result);
    if (t.found != nullptr) {
      const size_t n = std::strlen(t.found);
      CHECK(bytes_are(buffer, t.found, n) && buffer[n] == 0);
    }
  }

  section = "LKUP_Close and LKUP_Stop, real";
  CHECK(call(kClose, {word(&block)}) == 0);
  CHECK(call(kClose, {word(&block)}) == 3);
  CHECK(call(kStop, {}) == 0);
}

int write_expected(bool real) {
  _setmode(_fileno(stdout), _O_BINARY);
  for (const std::string& line : real ? expected_real_lines() : expected_lines())
    std::printf("%s\r\n", line.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool expected = false, real = false;
  for (int i = 1; i < argc; ++i) {
    expected = expected || std::strcmp(argv[i], "--expected") == 0;
    real = real || std::strcmp(argv[i], "--real") == 0;
  }
  if (expected) return write_expected(real);

  check_stack_probe();

  // The requester first: the control functions must be those of the very
  // module lkup.dll binds to, which the loader finds by name.
  section = "load";
  HMODULE requester_module = LoadLibraryA("w3btrv7.dll");
  CHECK(requester_module != nullptr);
  if (requester_module == nullptr || requester.load(requester_module) == real) {
    std::fprintf(stderr, real ? "w3btrv7.dll is the test requester, not ours\n"
                              : "cannot load the test requester w3btrv7.dll\n");
    return 1;
  }
  if (!real) check_load_and_unload(requester_module);

  HMODULE lkup = LoadLibraryA("lkup.dll");
  CHECK(lkup != nullptr);
  if (lkup == nullptr) {
    std::fprintf(stderr, "cannot load lkup.dll: error %lu\n", GetLastError());
    return 1;
  }
  if (!check_exports(lkup)) return 1;
  check_version("lkup.dll");
  if (real) {
    check_entry_file_real();
  } else {
    check_entry_file_calls();
    check_lookups();
  }

  std::fprintf(stderr, "%d checks, %d failed\n", checks, failures);
  return failures == 0 ? 0 : 1;
}
