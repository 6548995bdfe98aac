/*
 * Answers questions about the machine without changing it: which process listens on a TCP port,
 * whether a file's access list lets broad groups read it, and whether a directory lies on a remote
 * drive. The port lookup walks the system's listener tables to a process id and then resolves that
 * to a program path.
 */
#include "platform/probe.h"

#include <aclapi.h>
#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <vector>

#include "platform/windows/svctext.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// An empty result means the process could not be opened or its path not read; the caller still
// reports the id.
std::string programOf(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) {
    return "";
  }
  wchar_t path[MAX_PATH];
  // Goes in as the buffer's capacity and comes back as the path's length without the terminator.
  DWORD size = MAX_PATH;
  std::string program =
      QueryFullProcessImageNameW(process, 0, path, &size) ? svcwin::Utf8(std::wstring(path, size)) : "";
  CloseHandle(process);
  return program;
}

// The owner of a listening socket on the port in the system's table for one address family.
template <class Table>
std::optional<DWORD> ownerIn(ULONG family, uint16_t port) {
  ULONG size = 0;
  // This first call only learns the size needed; the second one fills the buffer.
  GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  std::vector<unsigned char> buffer(size);
  if (GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR) {
    return std::nullopt;
  }
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    // The table keeps ports in network byte order: 8080 (0x1F90) reads as 0x901F here until ntohs
    // swaps it.
    if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) {
      return table->table[i].dwOwningPid;
    }
  }
  return std::nullopt;
}

// Everyone, Users and Authenticated Users: the accounts a settings file must not be readable by.
bool isBroadGroup(PSID sid) {
  for (WELL_KNOWN_SID_TYPE type : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid}) {
    if (IsWellKnownSid(sid, type)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<ProcessInfo> ListeningProcess(uint16_t port) {
  std::optional<DWORD> pid = ownerIn<MIB_TCPTABLE_OWNER_PID>(AF_INET, port);
  if (!pid) {
    // IPv6 is asked only when no IPv4 listener was found.
    pid = ownerIn<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port);
  }
  if (!pid) {
    return std::nullopt;
  }
  return ProcessInfo{static_cast<int64_t>(*pid), programOf(*pid)};
}

errs::Result<bool> ReadableByOthers(const fs::path& file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD err = GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor);
  if (err != ERROR_SUCCESS) {
    return {false, svcwin::ErrorFromCode(err)};
  }
  bool readable = dacl == nullptr;  // no DACL at all: everyone has every right
  constexpr ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
  // Stops at the first entry that grants a broad group reading; deny entries are not weighed
  // against it.
  for (DWORD i = 0; dacl && i < dacl->AceCount && !readable; ++i) {
    ACE_HEADER* header = nullptr;
    if (GetAce(dacl, i, reinterpret_cast<void**>(&header)) && header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
      readable = (ace->Mask & kRead) != 0 && isBroadGroup(reinterpret_cast<PSID>(&ace->SidStart));
    }
  }
  // The list lies inside the descriptor, so this must come after the walk.
  LocalFree(descriptor);
  return {readable, errs::Error()};
}

bool OnNetworkOrFuse(const fs::path& dir) {
  std::error_code ec;
  // A relative path has no root to ask about, so it is made absolute first; C:\data\in yields C:\.
  const fs::path root = fs::absolute(dir, ec).root_path();
  return !ec && GetDriveTypeW(root.c_str()) == DRIVE_REMOTE;
}

}  // namespace platform
