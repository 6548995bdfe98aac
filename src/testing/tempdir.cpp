/*
 * Claims a new directory under the system's temporary path, named from a clock reading and a
 * process-wide counter.
 */
#include "testing/tempdir.h"

#include <atomic>
#include <chrono>
#include <system_error>

namespace testing_support {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  for (;;) {
    path_ = std::filesystem::temp_directory_path() /
            ("ks_test_" + std::to_string(stamp) + "_" + std::to_string(counter++));
    std::error_code ec;
    // False when the directory already exists, so a name another process took is never shared; the
    // next counter value is tried.
    if (std::filesystem::create_directory(path_, ec)) {
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // With `ec`, a failed removal is ignored rather than thrown from the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testing_support
