// The work of each lookup, done by hand over a store (raw LMDB, SQLite, the
// sorted vector) exactly as the library does it over the record manager:
// zero a 300-byte key buffer, build the key, one read offering 3925 bytes,
// then the same filters and results.  Only the library's trace lines are
// left out (its own stdout goes to /dev/null during the runs).
#ifndef LKUP_BENCH_LOOKUP_WORK_H
#define LKUP_BENCH_LOOKUP_WORK_H

#include <cstring>
#include <string_view>
#include <type_traits>

#include "entry_records.h"

namespace bench {

template <class C, class = void>
constexpr bool kCanHold = false;
template <class C>
constexpr bool kCanHold<C, std::void_t<decltype(C::hold)>> = true;

template <class Store>
class ByHand {
 public:
  // hold: the store's one-read-transaction form (a Cursor with `hold`).
  explicit ByHand(Store& store, bool hold = false) : store_(store) {
    if constexpr (kCanHold<typename Store::Cursor>) c_.hold = hold;
    store_.open_cursor(c_);
  }
  ~ByHand() { store_.close_cursor(c_); }
  ByHand(const ByHand&) = delete;
  ByHand& operator=(const ByHand&) = delete;

  int find1_first(const char* key, const char* code, unsigned char* data) {
    return by_key0(key, code, data, seek0(key, true, data));
  }
  int find1_next(const char* key, const char* code, unsigned char* data) {
    return by_key0(key, code, data, next(0, data));
  }
  int find3_first(const char* key, const char* code, unsigned char* data) {
    int16_t st = seek0(key, false, data);
    return st == 4 ? 0 : by_key0(key, code, data, st);
  }
  int find3_next(const char* key, const char* code, unsigned char* data) {
    int16_t st = next(0, data);
    if (st == 4) return 0;
    int r = by_key0(key, code, data, st);
    if (r == 1 && std::strlen(reinterpret_cast<char*>(kb_)) != std::strlen(key)) return 0;
    return r;
  }
  int find4(const char* p1, const char* p2, unsigned char* data) {
    build(p1, p2, "");
    uint32_t len = kReadLength;
    int16_t st = store_.seek(c_, 1, kb_, false, data, &len, kb_);
    return st == 0 ? 1 : st == 4 ? 0 : -1;
  }
  int find5(const char* key, const char* code) {
    unsigned char own[kReadLength];
    return by_key0(key, code, own, seek0(key, true, own));
  }
  int find6_first(const char* p1, const char* p2, const char* p3, unsigned char* data) {
    build(p1, p2, p3);
    uint32_t len = kReadLength;
    return same_key(store_.seek(c_, 2, kb_, false, data, &len, kb_));
  }
  int find6_next(const char* p1, const char* p2, const char* p3, unsigned char* data) {
    build(p1, p2, p3);
    return same_key(next(2, data));
  }

 private:
  int16_t seek0(const char* key, bool ge, unsigned char* data) {
    std::memset(kb_, 0, sizeof kb_);
    std::strcpy(reinterpret_cast<char*>(kb_), key);
    uint32_t len = kReadLength;
    return store_.seek(c_, 0, kb_, ge, data, &len, kb_);
  }
  int16_t next(int key, unsigned char* data) {
    uint32_t len = kReadLength;
    return store_.next(c_, key, data, &len, kb_);
  }
  int by_key0(const char* key, const char* code, const unsigned char* data, int16_t st) {
    if (st != 0) return -1;
    if (std::memcmp(kb_, key, std::strlen(key)) != 0) return 0;
    return data[kKindOffset] == static_cast<unsigned char>(code[0]) ? 1 : 0;
  }
  void build(const char* p1, const char* p2, const char* p3) {
    std::memset(kb_, 0, sizeof kb_);
    char* k = reinterpret_cast<char*>(kb_);
    std::strcpy(k, p1);
    std::strcat(k, p2);
    std::strcat(k, p3);
    std::strcat(k, "0");
    std::memset(saved_, 0, sizeof saved_);
    std::strcpy(saved_, k);
  }
  int same_key(int16_t st) {
    if (st == 4) return 0;
    if (st != 0) return -1;
    return std::strcmp(saved_, reinterpret_cast<char*>(kb_)) == 0 ? 1 : 0;
  }

  Store& store_;
  typename Store::Cursor c_;
  unsigned char kb_[kKeyBufferSize] = {};
  char saved_[kKeyBufferSize] = {};
};

}  // namespace bench

#endif
