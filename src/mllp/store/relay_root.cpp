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

errs::Error ensureDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    if (std::filesystem::is_directory(dir)) {
      return errs::Error();
    }
    return errs::Error::New("mkdir " + dir.string() + ": " + ec.message());
  }
  return errs::Error();
}

}  // namespace mllp
