// The key package's one source of random bytes, shared by every caller for the life of the process.
// Bytes come from the system's cryptographic source in blocks, so short keys stay cheap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "cloud/errs/errors.h"

namespace key {

class RandomPool {
 public:
  // Fills its argument, or reports false when the source failed.
  using Source = errs::Error (*)(std::span<uint8_t>);

  explicit RandomPool(Source source);
  RandomPool(const RandomPool&) = delete;
  RandomPool& operator=(const RandomPool&) = delete;

  // Exclusive use of the pool: the draws made through one Hold are consecutive.
  class Hold {
   public:
    explicit Hold(RandomPool& pool) : pool_(pool), lock_(pool.mu_) {}
    // The next byte. Aborts the process when the source fails three times in a row, because a
    // weak key would become a guessable account password.
    uint8_t Next();

   private:
    RandomPool& pool_;
    std::unique_lock<std::mutex> lock_;
  };

 private:
  void refill();

  Source source_;
  std::mutex mu_;
  std::array<uint8_t, 256> block_{};
  size_t used_ = block_.size();  // bytes of block_ already handed out
};

// The process-wide pool, drawing from platform::RandomBytes.
RandomPool& berand();

}  // namespace key
