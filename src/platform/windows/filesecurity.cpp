#include "platform/filesecurity.h"

#include <windows.h>
#include <sddl.h>

#include <string>

namespace platform {
namespace {

// Full access for LocalSystem, the Administrators group and the account that writes the file, not
// inherited from the directory. The writer's own entry matters when it runs unelevated (a console
// run): its token holds Administrators for deny only, and without it the relay could not read back
// the file it has just saved.
std::wstring privateSddl() {
  std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return sddl;
  }
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  wchar_t* sid = nullptr;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
    sddl += L"(A;;FA;;;" + std::wstring(sid) + L")";
    LocalFree(sid);
  }
  CloseHandle(token);
  return sddl;
}

std::string utf8(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string failed(std::string_view what, const std::filesystem::path& path, DWORD err) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = n > 0 ? std::string(text, n) : "Windows error " + std::to_string(err);
  if (text) {
    LocalFree(text);
  }
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) {
    reason.pop_back();
  }
  return std::string(what) + " " + utf8(path) + ": " + reason;
}

// Writes and flushes the whole of `bytes`; 0 or the failing call's error.
DWORD writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      return GetLastError();
    }
    bytes.remove_prefix(written);
  }
  return FlushFileBuffers(h) ? 0 : GetLastError();
}

}  // namespace

errs::Error ReplaceFilePrivately(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(privateSddl().c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return errs::Error::New(failed("secure", tmp, GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  // A leftover from a crash would keep its old DACL: CREATE_ALWAYS does not apply ours to an
  // existing file, so remove it and create afresh.
  DeleteFileW(tmp.c_str());
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    return errs::Error::New(failed("open", tmp, err));
  }
  err = writeAll(h, bytes);
  CloseHandle(h);
  if (err != 0) {
    DeleteFileW(tmp.c_str());
    return errs::Error::New(failed("write", tmp, err));
  }
  if (!MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
    DeleteFileW(tmp.c_str());
    return errs::Error::New(failed("rename", file, err));
  }
  return errs::Error();
}

}  // namespace platform
