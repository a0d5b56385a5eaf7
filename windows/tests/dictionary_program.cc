// A program of the library as a Windows application is one: it links
// lkup.dll (through liblkup.dll.a), which loads w3btrv7.dll from beside
// it, ours here, with no vendor software and no test requester.  It
// creates an entry file, loads the demo's entries (the output of
// scripts/ipadic-entries: UTF-8 text, kind, rest, variable part, tab
// separated) in transactions of a thousand (or PER_TRANSACTION; 0: all in
// one), closes it, opens it again and finds every entry by its text and
// kind (LKUP_Find1_first) and by kind and id (LKUP_Find4), then prints the
// file's size.
//
//   dictionary_program.exe ENTRIES FILE [LIMIT [PER_TRANSACTION]]
//
// Exit status 0 when every entry was stored and found.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lkup.h"
#include "recmgr.h"

namespace {

// UTF-8 to CP932, as the entry file keeps its text; false when a
// character has no CP932 form.
bool ToCp932(const std::string& utf8, std::string* out) {
  out->clear();
  if (utf8.empty()) return true;
  const int wn =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
  if (wn <= 0) return false;
  std::wstring wide(size_t(wn), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), &wide[0], wn);
  BOOL lossy = FALSE;
  const int n =
      WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, wide.data(), wn, nullptr, 0, nullptr, &lossy);
  if (n <= 0 || lossy) return false;
  out->resize(size_t(n));
  WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, wide.data(), wn, &(*out)[0], n, nullptr, &lossy);
  return !lossy;
}

struct Entry {
  std::string text, kind, rest;
  std::vector<char> record;
};

bool ParseLine(const std::string& line, Entry* e) {
  std::vector<std::string> f;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  std::string variable;
  if (f.size() != 4 || !ToCp932(f[0], &e->text) || !ToCp932(f[3], &variable) ||
      e->text.size() > ENTRY_KEY_LENGTH || f[1].size() != 1 || f[2].size() > 13)
    return false;
  e->kind = f[1];
  e->rest = f[2];
  e->record.assign(ENTRY_FIXED_LENGTH, '\0');
  std::memcpy(e->record.data(), e->text.data(), e->text.size());
  e->record[ENTRY_KIND_OFFSET] = e->kind[0];
  std::memcpy(e->record.data() + ENTRY_KIND_OFFSET + 1, e->rest.data(), e->rest.size());
  e->record.insert(e->record.end(), variable.begin(), variable.end());
  return true;
}

int16_t Transaction(uint16_t op) {
  uint32_t length = 0;
  char key[1] = {0};
  return BTRCALL(op, nullptr, nullptr, &length, key, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dictionary_program ENTRIES FILE [LIMIT [PER_TRANSACTION]]\n");
    return 2;
  }
  const char* file = argv[2];
  const long limit = argc > 3 ? std::atol(argv[3]) : -1;
  const long per_argument = argc > 4 ? std::atol(argv[4]) : 1000;
  const size_t per_transaction = per_argument > 0 ? size_t(per_argument) : SIZE_MAX;
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  std::vector<Entry> entries;
  std::string line;
  char buf[8192];
  while ((limit < 0 || long(entries.size()) < limit) && std::fgets(buf, sizeof buf, in)) {
    line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Entry e;
    if (!ParseLine(line, &e)) continue;  // not CP932 text: the tool refuses it too
    entries.push_back(std::move(e));
  }
  std::fclose(in);

  int failures = 0;
  const DWORD started = GetTickCount();
  if (LKUP_Create(file) != 0) return 1;
  PositionBlock block = {};
  int32_t s = LKUP_Open(file, &block);
  if (s != 0) {
    std::fprintf(stderr, "open: status %d\n", int(s));
    return 1;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i % per_transaction == 0 && (s = Transaction(RM_OP_BEGIN_TRANSACTION)) != 0) break;
    s = LKUP_Insert(&block, entries[i].record.data(), uint32_t(entries[i].record.size()));
    if (s != 0) break;
    if ((i % per_transaction == per_transaction - 1 || i + 1 == entries.size()) &&
        (s = Transaction(RM_OP_END_TRANSACTION)) != 0)
      break;
  }
  if (s != 0) {
    std::fprintf(stderr, "load: status %d\n", int(s));
    return 1;
  }
  LKUP_Close(&block);
  const DWORD loaded = GetTickCount();

  if ((s = LKUP_Open(file, &block)) != 0) {
    std::fprintf(stderr, "reopen: status %d\n", int(s));
    return 1;
  }
  static char data[READ_DATA_LENGTH];
  for (const Entry& e : entries) {
    // The walk over the entries of this text: Find1_first reaches the
    // first of them, whatever its kind, and its filter looks at that one.
    bool by_text = false;
    LookupResult r = LKUP_Find1_first(&block, e.text.c_str(), e.kind.c_str(), data);
    for (int steps = 0; r != LOOKUP_FAILURE && steps < 1000; ++steps) {
      if (std::strncmp(data, e.text.c_str(), ENTRY_KEY_LENGTH) != 0) break;
      if (r == LOOKUP_MATCH) {
        by_text = true;
        break;
      }
      r = LKUP_Find1_next(&block, e.text.c_str(), e.kind.c_str(), data);
    }
    if (!by_text && ++failures <= 5)
      std::fprintf(stderr, "not found by text: %s\n", e.rest.c_str());
    // Find4: kind and the id's first seven digits, key 1, with "0" after.
    const std::string id = e.rest.substr(0, 7);
    if (e.rest.size() >= 7 &&
        (LKUP_Find4(&block, e.kind.c_str(), id.c_str(), data) != LOOKUP_MATCH ||
         std::memcmp(data + ENTRY_KIND_OFFSET + 1, e.rest.data(), e.rest.size()) != 0) &&
        ++failures <= 5)
      std::fprintf(stderr, "not found by id: %s\n", e.rest.c_str());
  }
  LKUP_Close(&block);
  LKUP_Stop();
  const DWORD found = GetTickCount();

  HANDLE h = CreateFileA(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  LARGE_INTEGER size = {};
  if (h != INVALID_HANDLE_VALUE) {
    GetFileSizeEx(h, &size);
    CloseHandle(h);
  }
  std::printf("%zu entries loaded in %lu ms, found in %lu ms; %d not found; file %lld bytes\n",
              entries.size(), (unsigned long)(loaded - started), (unsigned long)(found - loaded),
              failures, (long long)size.QuadPart);
  return failures == 0 && !entries.empty() ? 0 : 1;
}
