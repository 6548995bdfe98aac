/*
 * Looks up who listens on a TCP port, how a file's read bits stand and what kind of file system
 * holds a directory. The port lookup takes two steps: the kernel's socket tables give the inodes
 * listening on the port, then the descriptor links under /proc are searched for one of them. Where
 * those tables cannot be opened, no inode is found and the lookup answers nothing.
 */
#include "platform/probe.h"

#include <sys/stat.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr char kListening[] = "0A";  // the state column of /proc/net/tcp for LISTEN

// The socket inodes listening on the port, from the kernel's tables of IPv4 and IPv6 sockets.
std::vector<std::string> listeningInodes(uint16_t port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // The local address is written in hexadecimal as address:port; "0100007F:1F90" ends in 1F90,
      // which is port 8080.
      const auto colon = local.rfind(':');
      if (state == kListening && colon != std::string::npos &&
          std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) {
        // Spelled as the descriptor links in /proc spell a socket, so holderOf can compare whole
        // strings.
        inodes.push_back("socket:[" + inode + "]");
      }
    }
  }
  return inodes;
}

// An unreadable comm file leaves the name empty.
std::string programOf(const fs::path& procDir) {
  std::ifstream in(procDir / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The process (visible to this account) with a descriptor on one of the sockets.
std::optional<ProcessInfo> holderOf(const std::vector<std::string>& inodes) {
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    // Process directories have purely numeric names; skipping the others also keeps non-numbers
    // from std::stoll below.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
      continue;
    }
    std::error_code fdErr;
    // Another account's fd directory may refuse to open; with the error code that gives an empty
    // range and the search goes on.
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdErr)) {
      std::error_code linkErr;
      const std::string target = fs::read_symlink(fd.path(), linkErr).string();
      if (!linkErr && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) {
        // The first match wins, though several processes can share one listening socket after a
        // fork.
        return ProcessInfo{std::stoll(name), programOf(proc.path())};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessInfo> ListeningProcess(uint16_t port) {
  const std::vector<std::string> inodes = listeningInodes(port);
  return inodes.empty() ? std::nullopt : holderOf(inodes);
}

errs::Result<bool> ReadableByOthers(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return {false, errs::Error::New(std::strerror(errno))};
  }
  // One of the two bits is enough: 0640 answers true, 0600 false.
  return {(st.st_mode & (S_IRGRP | S_IROTH)) != 0, errs::Error()};
}

bool OnNetworkOrFuse(const fs::path& dir) {
#if defined(__linux__)
  // statfs f_type magic numbers: FUSE, NFS, SMB, CIFS, SMB2, Ceph, AFS, 9P, Coda, NCP.
  constexpr uint64_t kRemote[] = {0x65735546, 0x6969,     0x517B,     0xFF534D42, 0xFE534D42,
                                  0x00C36400, 0x5346414F, 0x01021997, 0x73757245, 0x564C};
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) {
    // False therefore also covers a directory that could not be examined.
    return false;
  }
  return std::find(std::begin(kRemote), std::end(kRemote), static_cast<uint64_t>(fs.f_type)) != std::end(kRemote);
#else
  (void)dir;
  return false;
#endif
}

}  // namespace platform
