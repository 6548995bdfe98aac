#include "mllp/store/relay_root.h"

#include <mutex>
#include <string>
#include <system_error>

namespace mllp {
namespace {

std::mutex& PathLock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path& ProgramPath() {
  static std::filesystem::path path;
  return path;
}

}  // namespace

void SetProgramPath(std::string_view argv0) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(argv0), ec);
  std::lock_guard<std::mutex> hold(PathLock());
  ProgramPath() = ec ? std::filesystem::path(argv0) : path;
}

std::filesystem::path RelayRoot() {
  std::lock_guard<std::mutex> hold(PathLock());
  return ProgramPath().parent_path() / "mllp";
}

errs::Error ensureDir(const std::filesystem::path& dir, platform::Disk& disk) {
  return platform::MakeDirectories(disk, dir);
}

}  // namespace mllp
