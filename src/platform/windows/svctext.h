// Text conversions and error texts shared by the service, event-log and console sides.
#pragma once

#include <windows.h>

#include <string>

#include "cloud/errs/errors.h"

namespace platform::svcwin {

// Empty text returns early because MultiByteToWideChar treats a length of zero as an error.
// Otherwise one call measures and a second converts; with the length given explicitly, no
// terminator is counted.
inline std::wstring Wide(const std::string& text) {
  if (text.empty()) {
    return {};
  }
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

inline std::string Utf8(const std::wstring& text) {
  if (text.empty()) {
    return {};
  }
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's message for `code`, without the trailing line break.
inline errs::Error ErrorFromCode(DWORD code) {
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes Windows allocate the text and store its address here,
  // hence the odd cast below and the LocalFree after copying.
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 ? std::wstring(buffer, n) : std::wstring();
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) {
    text.pop_back();
  }
  if (text.empty()) {
    // Used when the system has no message for the code. The TLS code recognises this fallback by
    // its opening words, so change both together.
    return errs::Error::New("Windows error " + std::to_string(code));
  }
  return errs::Error::New(Utf8(text));
}

// Call it right after the failing function, as a later system call may overwrite the code.
inline errs::Error LastError() { return ErrorFromCode(GetLastError()); }

}  // namespace platform::svcwin
