// libFuzzer target: sequences of record-manager calls on a few files in a
// scratch directory.  Op codes, lengths, key numbers, position blocks
// (open, garbage, stale after close or stop), creation blocks and records
// all come from the input.  Every buffer is allocated at exactly the size
// the call is told, so a write or read past it is caught; every status must
// be a documented one.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "entry_creation_block.h"
#include "fuzz_input.h"
#include "recmgr.h"

namespace {

std::string g_dir;
std::string g_pristine;  // an entry file with a few records

// Call looks each returned status up here and aborts on one that is absent, so a new status code
// has to be added before a target may see it.
const std::set<int> kStatuses = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 18, 20, 21,
                                 22, 24, 25, 26, 27, 28, 29, 30, 37, 39, 46, 49, 59, 85};
// Each literal is 15 characters plus its NUL, so RM_CLIENT_ID_SIZE must be at least 16 for this to
// compile; a longer id is padded with zeros.
unsigned char g_clients[2][RM_CLIENT_ID_SIZE] = {"fuzz-client-one", "fuzz-client-two"};

constexpr int kBlocks = 4;
// Each block is its own heap allocation, so an overrun hits the allocator's guard area instead of
// a neighbouring block. They start zeroed and are rebuilt for each input, which keeps a replay
// independent of earlier runs.
struct Blocks {
  std::unique_ptr<unsigned char[]> open[kBlocks];  // 128 bytes each, exactly
  std::unique_ptr<unsigned char[]> stale;          // a copy taken earlier
  std::unique_ptr<unsigned char[]> scratch;        // garbage
  Blocks() {
    for (auto& b : open) b.reset(new unsigned char[RM_POSITION_BLOCK_SIZE]());
    stale.reset(new unsigned char[RM_POSITION_BLOCK_SIZE]());
    scratch.reset(new unsigned char[RM_POSITION_BLOCK_SIZE]());
  }
};

// A negative client goes through BTRCALL; 0 or 1 picks an id from g_clients for BTRCALLID. A null
// length is allowed and counts as an offer of 0 bytes.
int16_t Call(uint16_t op, void* block, void* data, uint32_t* length, void* key, uint8_t key_length,
             int8_t key_number, int client) {
  // Taken before the call, because the call may overwrite *length with the size it reports.
  const uint32_t offered = length ? *length : 0;
  const int16_t status = client < 0 ? BTRCALL(op, block, data, length, key, key_length, key_number)
                                    : BTRCALLID(op, block, data, length, key, key_length,
                                                key_number, g_clients[client]);
  if (!kStatuses.count(status)) {
    std::fprintf(stderr, "operation %u gave undocumented status %d\n", op, status);
    abort();
  }
  // A read may report a record longer than the buffer only by failing.
  if (length && status == 0 && (op == 5 || op == 6 || op == 9) && *length > offered) {
    std::fprintf(stderr, "operation %u claims %u bytes in a %u-byte buffer\n", op, *length,
                 offered);
    abort();
  }
  return status;
}

// Half of the choices are files that can exist, with f0 three times as likely as f1; the others
// are a directory, a path below a directory that is not created here, an empty name and a short
// random one. The random alphabet has no f, s or p, so such a name cannot hit f0, f1, sub or the
// pristine file.
std::string Name(FuzzInput& in) {
  switch (in.U8() % 8) {
    case 0:
    case 1:
    case 2:
      return g_dir + "/f0";
    case 3:
      return g_dir + "/f1";
    case 4:
      return g_dir + "/sub";
    case 5:
      return g_dir + "/missing/f";
    case 6:
      return "";
    default: {
      std::string name = g_dir + "/";
      const size_t n = 1 + in.U8() % 6;
      for (size_t i = 0; i < n; ++i) name.push_back("abc012_-"[in.U8() % 8]);
      return name;
    }
  }
}

// The operations that take a file name in the key buffer get a name under
// the scratch directory, never bytes of the input: a create replaces files.
bool TakesRandomKey(uint16_t op) {
  // Numbers not listed fall on the file-name side, including 0 and 14 from Operation's table and
  // unknown ones from its 16-bit draw. List an operation here only if its key buffer is not a
  // path.
  return op == 1 || op == 2 || op == 5 || op == 6 || op == 9 || op == 15 || op == 19 || op == 20 ||
         op == 21 || op == 25;
}

uint16_t Operation(FuzzInput& in) {
  static const uint16_t known[] = {0, 1, 2, 5, 6, 9, 14, 15, 19, 20, 21, 25};
  const uint8_t pick = in.U8();
  // For example, pick 17 gives known[5], which is 9; picks from 230 up try an arbitrary 16-bit
  // code instead.
  if (pick < 230) return known[pick % 12];
  return in.U16();
}

int8_t KeyNumber(FuzzInput& in) {
  const uint8_t pick = in.U8();
  if (pick < 150) return static_cast<int8_t>(pick % 3);
  // Gives -1 to -4: pick 150 leaves remainder 2 and so becomes -3.
  if (pick < 200) return static_cast<int8_t>(-1 - pick % 4);
  return static_cast<int8_t>(in.U8());
}

std::vector<uint8_t> Record(FuzzInput& in) {
  const uint8_t pick = in.U8();
  if (pick < 128) {
    // The length runs from 215 to 614, so both copies below fit: at most 24 bytes at the start,
    // and 10 at offset 201, where the second and third keys of the creation block begin (position
    // 202 counted from 1).
    std::vector<uint8_t> r(215 + in.U16() % 400, 0);
    const std::vector<uint8_t> text = in.Bytes(1 + in.U8() % 24);
    std::memcpy(r.data(), text.data(), text.size());
    const std::vector<uint8_t> keys = in.Bytes(10);
    std::memcpy(r.data() + 201, keys.data(), keys.size());
    return r;
  }
  return in.Bytes(in.U16() % 4400);
}

// Performs one action: 13 and 14 only alter the blocks, 12 forces an insert, 15 a create, and the
// other values let Operation choose. The order of reads from the input is the corpus format, so
// moving one changes what saved inputs do.
void Step(FuzzInput& in, Blocks& blocks) {
  const uint8_t what = in.U8() % 16;
  if (what == 13) {  // garble a block
    unsigned char* b = blocks.open[in.U8() % kBlocks].get();
    // The mask is 1 to 255, never 0, so this branch always changes the byte.
    if (in.U8() & 1)
      b[in.U8() % RM_POSITION_BLOCK_SIZE] ^= static_cast<unsigned char>(1 + in.U8() % 255);
    else
      std::memcpy(b, in.Bytes(RM_POSITION_BLOCK_SIZE).data(), RM_POSITION_BLOCK_SIZE);
    return;
  }
  if (what == 14) {  // keep a copy, to use after it goes stale
    std::memcpy(blocks.stale.get(), blocks.open[in.U8() % kBlocks].get(), RM_POSITION_BLOCK_SIZE);
    return;
  }
  const uint16_t op = what == 15   ? uint16_t{RM_OP_CREATE}
                      : what == 12 ? uint16_t{RM_OP_INSERT}
                                   : Operation(in);

  void* block;
  const uint8_t which = in.U8();
  // Of 256 values, 200 use one of the four open blocks, 20 the stale copy, 20 fresh garbage and 16
  // a null pointer.
  if (which < 200)
    block = blocks.open[which % kBlocks].get();
  else if (which < 220)
    block = blocks.stale.get();
  else if (which < 240) {
    std::memcpy(blocks.scratch.get(), in.Bytes(RM_POSITION_BLOCK_SIZE).data(),
                RM_POSITION_BLOCK_SIZE);
    block = blocks.scratch.get();
  } else
    block = nullptr;

  std::vector<uint8_t> data;
  if (op == RM_OP_CREATE) {
    if (in.U8() < 200) {
      data = lkup_test::EntryCreationBlock();
      // Overwrites up to five bytes of the valid block. The right side of the assignment is
      // evaluated first, so the value byte precedes the two position bytes in the input.
      for (int n = in.U8() % 6; n > 0; --n) data[in.U16() % data.size()] = in.U8();
      // The cut is at most 447 of 448 bytes, so at least one byte remains.
      data.resize(std::max<size_t>(1, data.size() - (in.U8() < 30 ? in.U16() % 448 : 0)));
    } else {
      data = in.Bytes(in.U16() % 1024);
    }
  } else if (op == RM_OP_INSERT) {
    data = Record(in);
  } else {
    static const size_t sizes[] = {0, 1, 16, 215, 300, 3925, 4096};
    const uint8_t pick = in.U8();
    data.resize(pick < 200 ? sizes[pick % 7] : in.U16() % 5000);
  }
  // The vector may keep spare capacity after shrinking, which would hide an overrun; this copy has
  // exactly data.size() bytes, and is null when there are none.
  std::unique_ptr<uint8_t[]> data_copy(data.empty() ? nullptr : new uint8_t[data.size()]);
  if (!data.empty()) std::memcpy(data_copy.get(), data.data(), data.size());
  uint32_t length = static_cast<uint32_t>(data.size());
  // The length test guards the modulo against zero.
  if (in.U8() < 20 && length) length = in.U32() % length;  // may offer less than it has
  uint32_t* length_pointer = in.U8() < 245 ? &length : nullptr;

  std::string key;
  uint8_t key_length;
  if (TakesRandomKey(op)) {
    key_length = in.U8();
    const std::vector<uint8_t> bytes = in.Bytes(key_length);
    key.assign(bytes.begin(), bytes.end());
  } else {
    key = Name(in);
    const uint8_t pick = in.U8();
    // Without the terminator the key ends exactly at the last character of the name. Otherwise 1
    // to 4 NULs follow it: a 20-character name with pick 22 gives length 23, unless the cap of 255
    // cuts it.
    if (pick < 20)
      key_length = static_cast<uint8_t>(key.size());  // no NUL within it
    else
      key_length = static_cast<uint8_t>(std::min<size_t>(255, key.size() + 1 + pick % 4));
    key.resize(key_length, '\0');
  }
  std::unique_ptr<uint8_t[]> key_copy(key_length ? new uint8_t[key_length] : nullptr);
  if (key_length) std::memcpy(key_copy.get(), key.data(), key_length);
  void* key_pointer = in.U8() < 245 ? key_copy.get() : nullptr;

  const int client = static_cast<int>(in.U8() % 4) - 2;  // -2, -1: the process
  // KeyNumber is the only argument here that reads the input, so the unspecified order of argument
  // evaluation cannot change the run.
  Call(op, block, data_copy.get(), length_pointer, key_pointer, key_length, KeyNumber(in),
       client < 0 ? -1 : client);
}

// Covers the process itself and both client ids, since any of them may have been used by a step.
// Aborting with no transaction open is fine here, as Call only requires a documented status.
void StopAll() {
  uint32_t length = 0;
  for (int client = -1; client < 2; ++client) {
    Call(RM_OP_ABORT_TRANSACTION, nullptr, nullptr, &length, nullptr, 0, 0, client);
    Call(RM_OP_STOP, nullptr, nullptr, &length, nullptr, 0, 0, client);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = FuzzScratchDirectory("fuzz-btrcall");
  mkdir((g_dir + "/sub").c_str(), 0755);
  g_pristine = g_dir + "/pristine";
  std::vector<uint8_t> spec = lkup_test::EntryCreationBlock();
  std::vector<char> name(g_pristine.begin(), g_pristine.end());
  name.push_back('\0');
  unsigned char block[RM_POSITION_BLOCK_SIZE] = {0};
  uint32_t length = static_cast<uint32_t>(spec.size());
  if (BTRCALL(RM_OP_CREATE, block, spec.data(), &length, name.data(),
              static_cast<uint8_t>(name.size()), 0) != 0 ||
      BTRCALL(RM_OP_OPEN, block, nullptr, &length, name.data(), static_cast<uint8_t>(name.size()),
              0) != 0)
    abort();
  // Lengths grow from 215 to 722 bytes. The words repeat after 30, so word-00 to word-09 occur
  // twice, and the ten bytes at 201 take just two values, which gives the keys duplicates.
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> r(215 + i * 13, static_cast<uint8_t>(i));
    std::snprintf(reinterpret_cast<char*>(r.data()), 201, "word-%02d", i % 30);
    std::memcpy(r.data() + 201, i % 2 ? "A12345670000" : "B76543210000", 10);
    length = static_cast<uint32_t>(r.size());
    unsigned char key[255];
    if (BTRCALL(RM_OP_INSERT, block, r.data(), &length, key, sizeof key, 0) != 0) abort();
  }
  // Ends the session on the pristine file before any run copies it.
  StopAll();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzCopyFile(g_pristine, g_dir + "/f0");
  unlink((g_dir + "/f1").c_str());
  Blocks blocks;
  {
    std::string name = g_dir + "/f0";
    std::vector<char> key(name.begin(), name.end());
    key.push_back('\0');
    uint32_t length = 0;
    // Gives the steps one block opened on f0 from the start; the other three are still zeroed.
    Call(RM_OP_OPEN, blocks.open[0].get(), nullptr, &length, key.data(),
         static_cast<uint8_t>(key.size()), 0, -1);
  }
  FuzzInput in(data, size);
  // An input that ends inside a step still completes it, with zeros for the missing bytes.
  for (int steps = 0; steps < 48 && !in.empty(); ++steps) Step(in, blocks);
  StopAll();
  // After stop no block may still work.
  for (auto& b : blocks.open) {
    unsigned char buffer[16];
    unsigned char key[255];
    uint32_t length = sizeof buffer;
    // This also covers blocks that were never opened or were garbled, so they too must answer that
    // no file is open.
    const int16_t status = Call(RM_OP_GET_NEXT, b.get(), buffer, &length, key, sizeof key, 0, -1);
    if (status != RM_STATUS_FILE_NOT_OPEN) {
      std::fprintf(stderr, "a block still answered %d after stop\n", status);
      abort();
    }
  }
  return 0;
}
