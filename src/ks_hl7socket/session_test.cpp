// The real interactive-session test of the platform, as the entry asks it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/service.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

// A test program started from a shell, CTest or Wine's loader is never a service.
TEST(InteractiveSession, TestProgramIsInteractive) {
  auto [interactive, err] = platform::IsInteractiveSession();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(interactive);
}

#ifndef _WIN32
// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// systemd marks every process of a unit with INVOCATION_ID, and the one it started with
// SYSTEMD_EXEC_PID; only that one is the service.
TEST(InteractiveSession, SystemdEnvironment) {
  ScopedEnv invocation("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
  {
    ScopedEnv execPid("SYSTEMD_EXEC_PID", std::to_string(getpid()));
    auto [interactive, err] = platform::IsInteractiveSession();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_FALSE(interactive) << "the process systemd started";
  }
  {
    ScopedEnv execPid("SYSTEMD_EXEC_PID", std::to_string(getppid()));
    auto [interactive, err] = platform::IsInteractiveSession();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(interactive) << "a child of the process systemd started (a CI job's shell, say)";
  }
  {
    // An older systemd: the parent decides, and this test's parent is no systemd.
    ScopedEnv execPid("SYSTEMD_EXEC_PID", std::nullopt);
    auto [interactive, err] = platform::IsInteractiveSession();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(interactive);
  }
}
#endif

}  // namespace
