#include "platform/process.h"

#include <windows.h>

namespace platform {

int64_t CurrentProcessId() { return GetCurrentProcessId(); }

bool ProcessAlive(int64_t pid) {
  if (pid <= 0 || pid > MAXDWORD) {
    return false;
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    // Access denied still means it exists.
    return GetLastError() == ERROR_ACCESS_DENIED;
  }
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

}  // namespace platform
