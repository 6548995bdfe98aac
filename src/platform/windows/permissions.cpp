/*
 * Narrows the access lists of files and directories to LocalSystem, Administrators and the running
 * account, and prints a list as text. Both Make calls read the current list first and write only
 * when it falls short; their bool is true only when a new list was written. A directory is judged
 * by whether its list is protected, a file by who its entries let read. The new list is composed
 * as SDDL text, then converted and applied by name.
 */
#include "platform/permissions.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/windows/private_access.h"
#include "platform/windows/svctext.h"

namespace platform {
namespace os {
namespace {

constexpr wchar_t kLocalSystemSid[] = L"S-1-5-18";

// The string form of `sid`; empty when it cannot be converted.
std::wstring sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) {
    return {};
  }
  std::wstring out(text);
  LocalFree(text);
  return out;
}

}  // namespace

std::wstring RunningAccountSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return {};
  }
  // The system places the SID behind the TOKEN_USER and points into this same buffer, so there is
  // room for the longest SID and the text is taken while the buffer lives.
  alignas(TOKEN_USER) unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  std::wstring text;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    text = sidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  }
  CloseHandle(token);
  return text;
}

std::wstring PrivateSddl(const wchar_t* inherit) {
  const std::wstring flags(inherit);
  // With "OICI" and an account SID S this gives
  // D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S); the P marks the list as protected.
  std::wstring sddl = L"D:P(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;BA)";
  const std::wstring self = RunningAccountSid();
  // LocalSystem already has its entry as SY. An unreadable SID is left out, since an entry without
  // one would make the whole string fail to convert.
  if (!self.empty() && self != kLocalSystemSid) {
    sddl += L"(A;" + flags + L";FA;;;" + self + L")";
  }
  return sddl;
}

}  // namespace os

namespace {

errs::Error winError(const char* op, const std::filesystem::path& path, DWORD code) {
  return errs::Error::New(std::string(op) + " " + errs::PathText(path) + ": " + svcwin::ErrorFromCode(code).Text());
}

// A security descriptor the system allocated, freed on every way out.
class LocalDescriptor {
 public:
  LocalDescriptor() = default;
  ~LocalDescriptor() { LocalFree(sd_); }
  // A copy would free the same descriptor twice.
  LocalDescriptor(const LocalDescriptor&) = delete;
  LocalDescriptor& operator=(const LocalDescriptor&) = delete;
  PSECURITY_DESCRIPTOR* out() { return &sd_; }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// Reads the access list of `path` into `sd`; `dacl` points into it (nullptr: a null list, open to all).
DWORD readDacl(const std::filesystem::path& path, LocalDescriptor& sd, PACL& dacl) {
  return GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                               nullptr, sd.out());
}

// Replaces the access list of `path` by the one in `sddl`, protected from what is inherited from
// above. On a directory the system also hands the inheritable entries down to what lies below.
errs::Error writeProtectedDacl(const std::filesystem::path& path, const std::wstring& sddl) {
  LocalDescriptor sd;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, sd.out(), nullptr)) {
    return winError("secure", path, GetLastError());
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted)) {
    return winError("secure", path, GetLastError());
  }
  // The call takes the name as a mutable pointer, hence the copy.
  std::wstring name = path.wstring();
  // Only the list itself is passed on, not the descriptor's control bits, so the P of the SDDL has
  // to be asked for again by flag.
  DWORD code = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                     nullptr, dacl, nullptr);
  return code == ERROR_SUCCESS ? errs::Error() : winError("SetNamedSecurityInfo", path, code);
}

bool isSid(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

// Whether an entry of `dacl` lets anyone but SYSTEM, Administrators and the running account read.
bool othersMayRead(PACL dacl, const std::wstring& self) {
  if (dacl == nullptr) {
    return true;
  }
  // One of these bits is enough: full file access (0x1F01FF) contains FILE_READ_DATA (0x1), while
  // an entry for FILE_WRITE_DATA (0x2) alone gives 0 and is passed over.
  constexpr ACCESS_MASK kReading = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    // Inherit-only entries act on children, not on this object. Deny entries are skipped without
    // being set against the allow entries, so an allowed outsider counts even if also denied. An
    // empty list, unlike a null one, grants nothing and ends in false.
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
        (header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;
    }
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
    // SidStart is merely the first word of a SID of variable length stored in the entry, so its
    // address is the SID.
    PSID sid = &ace->SidStart;
    if ((ace->Mask & kReading) == 0 || isSid(sid, WinLocalSystemSid) || isSid(sid, WinBuiltinAdministratorsSid) ||
        os::sidText(sid) == self) {
      continue;
    }
    return true;
  }
  return false;
}

bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

errs::Result<bool> MakeDirectoryPrivate(const std::filesystem::path& dir) {
  LocalDescriptor sd;
  PACL dacl = nullptr;
  if (DWORD code = readDacl(dir, sd, dacl); code != ERROR_SUCCESS) {
    return {false, winError("GetNamedSecurityInfo", dir, code)};
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(sd.get(), &control, &revision)) {
    return {false, winError("GetSecurityDescriptorControl", dir, GetLastError())};
  }
  // A protected list is kept whatever its entries say. Writing sets this flag, so a second call on
  // the same directory returns false and changes nothing.
  if ((control & SE_DACL_PROTECTED) != 0) {
    return {false, errs::Error()};
  }
  if (errs::Error err = writeProtectedDacl(dir, os::PrivateSddl(L"OICI"))) {
    return {false, err};
  }
  return {true, errs::Error()};
}

errs::Result<bool> MakeFileOwnerOnly(const std::filesystem::path& file) {
  LocalDescriptor sd;
  PACL dacl = nullptr;
  if (DWORD code = readDacl(file, sd, dacl); code != ERROR_SUCCESS) {
    // A file that does not exist counts as nothing to do, not as a failure.
    return {false, missing(code) ? errs::Error() : winError("GetNamedSecurityInfo", file, code)};
  }
  if (!othersMayRead(dacl, os::RunningAccountSid())) {
    return {false, errs::Error()};
  }
  // A file has no children, so its entries carry no inheritance flags.
  if (errs::Error err = writeProtectedDacl(file, os::PrivateSddl(L""))) {
    return {false, err};
  }
  return {true, errs::Error()};
}

errs::Result<std::string> DescribeAccess(const std::filesystem::path& path) {
  LocalDescriptor sd;
  PACL dacl = nullptr;
  if (DWORD code = readDacl(path, sd, dacl); code != ERROR_SUCCESS) {
    return {"", winError("GetNamedSecurityInfo", path, code)};
  }
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                            &text, nullptr)) {
    return {"", winError("describe", path, GetLastError())};
  }
  std::string out = svcwin::Utf8(text);
  LocalFree(text);
  return {out, errs::Error()};
}

}  // namespace platform
