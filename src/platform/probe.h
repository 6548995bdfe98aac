// What an operator's set-up check asks of this machine and its network: who holds a TCP port,
// whether a server can be reached, and how a file or directory is kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cloud/errs/errors.h"

namespace platform {

struct ProcessInfo {
  int64_t pid = 0;
  std::string program;  // the program's name or path; empty when the system does not say
};

// The process listening on the TCP port, where the system tells (on Linux only what this account
// may see of other processes; everything as root).
std::optional<ProcessInfo> ListeningProcess(uint16_t port);

struct Reach {
  bool resolved = false;  // the host name gave at least one address
  std::string address;    // the address connected to, or else the first the name gave
  std::string error;      // empty when a connection opened within the limit
};

// Resolves `host` and opens a TCP connection to `port`, all within `limit`; closes it at once.
Reach ConnectWithin(const std::string& host, uint16_t port, std::chrono::milliseconds limit);

// Whether accounts other than the owner (and, on Windows, SYSTEM and Administrators) may read it.
errs::Result<bool> ReadableByOthers(const std::filesystem::path& file);

// Whether the directory lies on a network file system or a FUSE mount (Windows: a network drive).
bool OnNetworkOrFuse(const std::filesystem::path& dir);

}  // namespace platform
