// libFuzzer target: the sixteen LKUP_ functions with keys, codes and key
// parts of any length (past the 300-byte key buffer too), null pointers,
// garbage and stale position blocks, and records of any length, on an
// entry file that starts each run with the same entries.  Strings and
// buffers are allocated at exactly their size; lookups must answer 1, 0 or
// -1 and LKUP_Find2_next 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry_records.h"
#include "fuzz_input.h"
#include "lkup.h"

namespace {

std::string g_dir, g_pristine, g_file;

void Expect(bool ok, const char* what, int32_t got) {
  if (!ok) {
    std::fprintf(stderr, "%s returned %d\n", what, got);
    abort();
  }
}

void ExpectLookup(const char* what, LookupResult r) {
  Expect(r == LOOKUP_MATCH || r == LOOKUP_MISS || r == LOOKUP_FAILURE, what, r);
}

// A string from the input: often a fixture key or a piece of one, so that
// lookups find records; sometimes long, sometimes null.
std::unique_ptr<ExactString> String(FuzzInput& in) {
  const uint8_t pick = in.U8();
  if (pick < 12) return nullptr;
  std::string text;
  if (pick < 100) {
    const uint32_t id = 1 + in.U8() % 40;
    switch (pick % 5) {
      case 0:
        text = reliability::EntryText(id);
        break;
      case 1:
        text = reliability::EntryText(id).substr(0, in.U8() % 14);
        break;
      case 2:
        text = reliability::EntryKind(id);
        break;
      case 3:
        text = reliability::EntryDigits(id);
        break;
      default:
        text = "0";
        break;
    }
  } else if (pick < 240) {
    text = in.Text(64);
  } else {
    text = std::string(250 + in.U16() % 300, static_cast<char>('a' + pick % 26));
  }
  return std::make_unique<ExactString>(text);
}

const char* Get(const std::unique_ptr<ExactString>& s) { return s ? s->get() : nullptr; }

PositionBlock* Block(FuzzInput& in, PositionBlock* open, PositionBlock* garbage) {
  const uint8_t pick = in.U8();
  if (pick < 220) return open;
  if (pick < 250) {
    std::memcpy(garbage, in.Bytes(sizeof *garbage).data(), sizeof *garbage);
    return garbage;
  }
  return nullptr;
}

void Step(FuzzInput& in, PositionBlock* open, PositionBlock* garbage, void* buffer) {
  const uint8_t what = in.U8() % 20;
  PositionBlock* b = Block(in, open, garbage);
  const auto s1 = String(in), s2 = String(in), s3 = String(in);
  switch (what) {
    case 0:
      ExpectLookup("Find1_first", LKUP_Find1_first(b, Get(s1), Get(s2), buffer));
      break;
    case 1:
      ExpectLookup("Find1_next", LKUP_Find1_next(b, Get(s1), Get(s2), buffer));
      break;
    case 2:
      ExpectLookup("Find2_first", LKUP_Find2_first(b, Get(s1), Get(s2)));
      break;
    case 3: {
      const LookupResult r = LKUP_Find2_next(b, s1.get(), s2.get());
      Expect(r == 0, "Find2_next", r);
      break;
    }
    case 4:
      ExpectLookup("Find3_first", LKUP_Find3_first(b, Get(s1), Get(s2), buffer));
      break;
    case 5:
      ExpectLookup("Find3_next", LKUP_Find3_next(b, Get(s1), Get(s2), buffer));
      break;
    case 6:
      ExpectLookup("Find4", LKUP_Find4(b, Get(s1), Get(s2), buffer));
      break;
    case 7:
      ExpectLookup("Find5", LKUP_Find5(b, Get(s1), Get(s2)));
      break;
    case 8:
      ExpectLookup("Find6_first", LKUP_Find6_first(b, Get(s1), Get(s2), Get(s3), buffer));
      break;
    case 9:
      ExpectLookup("Find6_next", LKUP_Find6_next(b, Get(s1), Get(s2), Get(s3), buffer));
      break;
    case 10:
    case 11: {
      // A record of any length; the length word's upper half is ignored.
      std::vector<uint8_t> bytes = in.Bytes(in.U16() % 4200);
      const std::vector<unsigned char> entry = reliability::MakeEntry(1000 + in.U8());
      if (in.U8() < 128 && bytes.size() >= entry.size())
        std::memcpy(bytes.data(), entry.data(), entry.size());
      std::unique_ptr<uint8_t[]> record(new uint8_t[bytes.size() + 1]);
      if (!bytes.empty()) std::memcpy(record.get(), bytes.data(), bytes.size());
      const uint32_t length =
          static_cast<uint32_t>(bytes.size()) | (static_cast<uint32_t>(in.U16()) << 16);
      LKUP_Insert(b, record.get(), length);
      break;
    }
    case 12: {
      // A statistics block ends at a zero segment; its fields are anything.
      std::vector<uint8_t> stat = in.Bytes(16 + 16 * (in.U8() % 30));
      stat.resize(stat.size() + 16, 0);
      for (size_t at = 16; at + 16 < stat.size(); at += 16)
        if (stat[at] == 0 && stat[at + 1] == 0) stat[at] = 1;
      Expect(LKUP_Info(Get(s1), stat.data()) == 0, "Info", 1);
      break;
    }
    case 13:
      LKUP_Close(b);
      break;
    case 14:
      LKUP_Open(g_file.c_str(), open);
      break;
    case 15:
      LKUP_Open(Get(s1) ? (g_dir + "/" + std::to_string(std::strlen(Get(s1)))).c_str() : nullptr,
                garbage);
      break;
    case 16:
      LKUP_Stop();
      break;
    case 17: {
      // A new file beside the others, or over the one in use (refused).
      const std::string name = in.U8() & 1 ? g_dir + "/new" : g_file;
      LKUP_Create(name.c_str());
      break;
    }
    default:
      ExpectLookup("Find1_first", LKUP_Find1_first(b, "", Get(s2), buffer));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzSilenceStdout();
  g_dir = FuzzScratchDirectory("fuzz-lkup");
  g_pristine = g_dir + "/pristine";
  g_file = g_dir + "/entries";
  if (LKUP_Create(g_pristine.c_str()) != 0) abort();
  PositionBlock block;
  std::memset(&block, 0, sizeof block);
  if (LKUP_Open(g_pristine.c_str(), &block) != 0) abort();
  for (uint32_t id = 1; id <= 40; ++id) {
    const std::vector<unsigned char> r = reliability::MakeEntry(id);
    if (LKUP_Insert(&block, r.data(), static_cast<uint32_t>(r.size())) != 0) abort();
  }
  LKUP_Close(&block);
  LKUP_Stop();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzCopyFile(g_pristine, g_file);
  unlink((g_dir + "/new").c_str());
  PositionBlock open, garbage;
  std::memset(&open, 0, sizeof open);
  std::memset(&garbage, 0, sizeof garbage);
  LKUP_Open(g_file.c_str(), &open);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[READ_DATA_LENGTH]);
  FuzzInput in(data, size);
  for (int steps = 0; steps < 32 && !in.empty(); ++steps) Step(in, &open, &garbage, buffer.get());
  LKUP_Stop();
  return 0;
}
