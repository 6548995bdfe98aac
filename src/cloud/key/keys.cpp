/*
 * Hands out bytes one at a time from a shared block, under the lock of the caller's Hold, and
 * refills the block once it is used up.
 */
#include "cloud/key/keys.h"

#include <cstdio>
#include <cstdlib>

#include "platform/crypto.h"

namespace key {
namespace {

constexpr int kAttempts = 3;

}  // namespace

RandomPool::RandomPool(Source source) : source_(source) {}

uint8_t RandomPool::Hold::Next() {
  if (pool_.used_ == pool_.block_.size()) {
    pool_.refill();
  }
  return pool_.block_[pool_.used_++];
}

void RandomPool::refill() {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // An error tests true, so this branch is success.
    if (!source_(block_)) {
      used_ = 0;
      return;
    }
  }
  std::fputs("key: the system random source failed\n", stderr);
  std::abort();
}

RandomPool& berand() {
  static RandomPool pool(platform::RandomBytes);
  return pool;
}

}  // namespace key
