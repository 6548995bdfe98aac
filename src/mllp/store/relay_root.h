// Where the relay keeps its files, and the shared way of making directories.
#pragma once

#include <filesystem>
#include <string_view>

#include "cloud/errs/errors.h"
#include "platform/disk.h"

namespace mllp {

// Records the program file (platform::ProgramFile); main calls this before anything else.
void SetProgramPath(const std::filesystem::path& program);

// base/mllp, where base is the directory part of the program path made absolute.
std::filesystem::path RelayRoot();

// Creates the directory and any missing parents, each flushed into its parent; one that already
// exists counts as success.
errs::Error ensureDir(const std::filesystem::path& dir, platform::Disk& disk = platform::RealDisk());

}  // namespace mllp
