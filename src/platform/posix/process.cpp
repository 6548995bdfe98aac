#include "platform/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int64_t CurrentProcessId() { return ::getpid(); }

std::filesystem::path ProgramFile(std::string_view argv0) { return std::filesystem::path(argv0); }

bool ProcessAlive(int64_t pid) {
  if (pid <= 0) {
    return false;
  }
  // Signal 0 only checks; EPERM means the process exists under another account.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace platform
