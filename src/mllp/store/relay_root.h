// Where the relay keeps its files, and the shared way of making directories.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/errs/errors.h"
#include "platform/disk.h"

namespace mllp {

// Records the program file (platform::ProgramFile); main calls this before anything else.
void SetProgramPath(const std::filesystem::path& program);

// base/mllp, where base is the directory part of the program path made absolute.
std::filesystem::path RelayRoot();

// Creates the directory and any missing parents, each flushed into its parent; one that already
// exists counts as success.
errs::Error ensureDir(const std::filesystem::path& dir, platform::Disk& disk);

// One thing KeepRelayFilesPrivate did or could not do, as a log line's text.
struct AccessNote {
  bool failed = false;
  std::string text;
};

// Makes the relay root (created if missing) and everything below it private to the system and its
// administrators, the first time the relay finds it otherwise, and makes the settings file
// readable by the relay's account only when others may read it (a hand-written file). Answers
// what it changed or could not change; nothing when all was in order. The relay goes on in any
// case: its files are safer, not needed, this way.
std::vector<AccessNote> KeepRelayFilesPrivate(platform::Disk& disk, const std::filesystem::path& root);

}  // namespace mllp
