// What every fuzz target shares: a logger that keeps its lines, and a failure that libFuzzer sees.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "cloud/logwriter/logger.h"

namespace fuzz {

// Refusals are logged on every other input; the fuzzer's own output should stay readable.
inline void quietLogger() {
  struct Discard : logger::Output {
    void Write(std::string_view) override {}
  };
  logger::SetOutput(std::make_shared<Discard>());
}

// A broken property: abort, so libFuzzer keeps the input as a crash.
inline void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property broken: %s\n", what);
    std::abort();
  }
}

}  // namespace fuzz
