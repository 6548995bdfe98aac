#include "mllp/store/relay_root.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "cloud/logwriter/logger.h"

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

std::function<void(std::string_view)>& FatalReport() {
  static std::function<void(std::string_view)> report;
  return report;
}

constexpr std::chrono::seconds kFatalLogFlushLimit{2};

}  // namespace

void SetFatalExitReport(std::function<void(std::string_view)> report) {
  std::lock_guard<std::mutex> hold(PathLock());
  FatalReport() = std::move(report);
}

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

void FatalExit(std::string_view message) {
  logger::Line(message);
  logger::Flush(kFatalLogFlushLimit);
  std::function<void(std::string_view)> report;
  {
    std::lock_guard<std::mutex> hold(PathLock());
    report = FatalReport();
  }
  if (report) {
    report(message);
  }
  std::string line(message);
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(2);
}

}  // namespace mllp
