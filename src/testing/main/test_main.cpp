// The main of every test program. The relay's tasks (network threads, stores, log writers) run
// until the process ends, as they do in the program, so a test program ends the same way the
// program does: without running static destructors under threads that may still use them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  // Leak checking normally runs at exit, which _Exit skips.
  if (__lsan_do_recoverable_leak_check() != 0) {
    std::fflush(stdout);
    std::_Exit(1);
  }
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
