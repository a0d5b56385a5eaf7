// lkup_api.h - the library's functions on one open block, with the method
// names every store of the benchmark has (harness.h).
#ifndef BENCH_LKUP_API_H
#define BENCH_LKUP_API_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lkup.h"

namespace bench {

class LkupApi {
 public:
  explicit LkupApi(const std::string& path) {
    int32_t st = LKUP_Open(path.c_str(), &block_);
    if (st != 0) throw std::runtime_error("LKUP_Open " + path + ": status " + std::to_string(st));
  }
  // Leaves the block closed and says why in *status, instead of throwing:
  // a row over a server that went away must not end the whole run.
  LkupApi(const std::string& path, int32_t* status) { *status = LKUP_Open(path.c_str(), &block_); }
  ~LkupApi() { LKUP_Close(&block_); }
  LkupApi(const LkupApi&) = delete;
  LkupApi& operator=(const LkupApi&) = delete;

  int find1_first(const char* k, const char* c, unsigned char* d) {
    return LKUP_Find1_first(&block_, k, c, d);
  }
  int find1_next(const char* k, const char* c, unsigned char* d) {
    return LKUP_Find1_next(&block_, k, c, d);
  }
  int find3_first(const char* k, const char* c, unsigned char* d) {
    return LKUP_Find3_first(&block_, k, c, d);
  }
  int find3_next(const char* k, const char* c, unsigned char* d) {
    return LKUP_Find3_next(&block_, k, c, d);
  }
  int find4(const char* p1, const char* p2, unsigned char* d) {
    return LKUP_Find4(&block_, p1, p2, d);
  }
  int find5(const char* k, const char* c) { return LKUP_Find5(&block_, k, c); }
  int find6_first(const char* p1, const char* p2, const char* p3, unsigned char* d) {
    return LKUP_Find6_first(&block_, p1, p2, p3, d);
  }
  int find6_next(const char* p1, const char* p2, const char* p3, unsigned char* d) {
    return LKUP_Find6_next(&block_, p1, p2, p3, d);
  }
  int32_t insert(std::string_view r) {
    return LKUP_Insert(&block_, r.data(), static_cast<uint32_t>(r.size()));
  }
  PositionBlock* block() { return &block_; }

 private:
  PositionBlock block_{};
};

}  // namespace bench

#endif  // BENCH_LKUP_API_H
