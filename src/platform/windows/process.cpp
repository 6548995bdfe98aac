/*
 * Tells the current process id, the path of the running program and whether a given process is
 * alive.
 */
#include "platform/process.h"

#include <windows.h>

#include <string>

namespace platform {

int64_t CurrentProcessId() { return GetCurrentProcessId(); }

std::filesystem::path ProgramFile(std::string_view argv0) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return std::filesystem::path(argv0);
    }
    // A full buffer means truncation, so 260 characters grow to 520, and so on.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);  // truncated: a long path
  }
}

bool ProcessAlive(int64_t pid) {
  // Checked before narrowing, which would turn 4294967300 into process 4.
  if (pid <= 0 || pid > MAXDWORD) {
    return false;
  }
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    // Access denied still means it exists.
    return GetLastError() == ERROR_ACCESS_DENIED;
  }
  DWORD code = 0;
  // An ended process can still be opened while someone holds a handle.
  const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  CloseHandle(process);
  return running;
}

}  // namespace platform
