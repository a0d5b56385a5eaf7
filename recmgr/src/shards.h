// shards.h - one value per shard, each on cache lines of its own, and the
// calling thread's shard (by ThisThread's number): threads working at once
// then rarely write a line that another thread's shard shares.
#ifndef RECMGR_SHARDS_H
#define RECMGR_SHARDS_H

#include "thread_identity.h"

namespace recmgr {

template <typename T, unsigned kCount = 16>
class Shards {
 public:
  T& Mine() { return shards_[ThisThread() % kCount].value; }
  template <typename Fn>
  void ForEach(Fn fn) {
    for (Padded& p : shards_) fn(p.value);
  }

 private:
  struct alignas(64) Padded {
    T value;
  };
  Padded shards_[kCount];
};

}  // namespace recmgr

#endif  // RECMGR_SHARDS_H
