#include "platform/textout.h"

#include <windows.h>

#include <cstdio>

#include "platform/windows/svctext.h"

namespace platform {

void WriteText(TextStream stream, std::string_view utf8) {
  std::FILE* to = stream == TextStream::kOut ? stdout : stderr;
  HANDLE handle = GetStdHandle(stream == TextStream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  // Only a console answers GetConsoleMode; a pipe or a file takes the bytes as they are.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    std::fwrite(utf8.data(), 1, utf8.size(), to);
    std::fflush(to);
    return;
  }
  std::fflush(to);  // what went out through the C runtime comes first
  const std::wstring wide = svcwin::Wide(std::string(utf8));
  const wchar_t* next = wide.data();
  DWORD left = static_cast<DWORD>(wide.size());
  while (left > 0) {
    DWORD written = 0;
    if (!WriteConsoleW(handle, next, left, &written, nullptr) || written == 0) {
      return;  // a console that takes nothing has nowhere else to be reported
    }
    next += written;
    left -= written;
  }
}

}  // namespace platform
