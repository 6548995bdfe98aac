/*
 * Works out the relay's root directory from the recorded program path, creates directories, and
 * tightens access to the root and the settings file. The path is shared state behind one mutex,
 * and it has to be recorded before the root is asked for.
 */
#include "mllp/store/relay_root.h"

#include <mutex>
#include <string>
#include <system_error>

#include "mllp/store/settings_file.h"
#include "platform/permissions.h"

namespace mllp {
namespace {

std::mutex& PathLock() {
  static std::mutex lock;
  return lock;
}

// The reference is only to be used while PathLock is held.
std::filesystem::path& ProgramPath() {
  static std::filesystem::path path;
  return path;
}

}  // namespace

void SetProgramPath(const std::filesystem::path& program) {
  std::error_code ec;
  // Made absolute now, so a later change of working directory does not move the root; if that
  // fails, the path is kept as given.
  std::filesystem::path path = std::filesystem::absolute(program, ec);
  std::lock_guard<std::mutex> hold(PathLock());
  ProgramPath() = ec ? program : path;
}

std::filesystem::path RelayRoot() {
  // A program at /opt/relay/bin/app gives /opt/relay/bin/mllp; with no path recorded the result is
  // the relative path "mllp".
  std::lock_guard<std::mutex> hold(PathLock());
  return ProgramPath().parent_path() / "mllp";
}

std::vector<AccessNote> KeepRelayFilesPrivate(platform::Disk& disk, const std::filesystem::path& root) {
  std::vector<AccessNote> notes;
  if (errs::Error err = ensureDir(root, disk)) {
    // The relay's start fails on this itself, and says so.
    return notes;
  }
  // A failure here is only noted, and the settings file is still handled on its own below.
  if (auto [changed, err] = platform::MakeDirectoryPrivate(root); err) {
    notes.push_back({true, "rtprv1: the relay root could not be made private: " + err.Text()});
  } else if (changed) {
    notes.push_back({false, "rtprv2: the relay root and everything below it were made private to SYSTEM and "
                            "Administrators: " + errs::PathText(root)});
  }
  const std::filesystem::path settings = root / kSettingsFileName;
  if (auto [changed, err] = platform::MakeFileOwnerOnly(settings); err) {
    notes.push_back({true, "cfprv1: conninfo.json is readable by other accounts and could not be made private: " +
                               err.Text()});
  } else if (changed) {
    notes.push_back({false, "cfprv2: conninfo.json was readable by other accounts; it is now readable by the "
                            "relay's account only: " + errs::PathText(settings)});
  }
  return notes;
}

errs::Error ensureDir(const std::filesystem::path& dir, platform::Disk& disk) {
  return platform::MakeDirectories(disk, dir);
}

}  // namespace mllp
