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

void SetProgramPath(const std::filesystem::path& program) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(program, ec);
  std::lock_guard<std::mutex> hold(PathLock());
  ProgramPath() = ec ? program : path;
}

std::filesystem::path RelayRoot() {
  std::lock_guard<std::mutex> hold(PathLock());
  return ProgramPath().parent_path() / "mllp";
}

errs::Error ensureDir(const std::filesystem::path& dir, platform::Disk& disk) {
  return platform::MakeDirectories(disk, dir);
}

}  // namespace mllp
