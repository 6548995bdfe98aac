// Writing files so that they survive a crash: content on the disk before a rename makes them
// visible, and the rename itself on the disk before the caller reports success.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "cloud/errs/errors.h"

namespace platform {

// Creates or empties the file (readable by all, writable by the owner) and writes `data` to it.
// The data may still sit in the system's cache; FlushFiles puts it on the disk.
errs::Error WriteNewFile(const std::filesystem::path& file, std::string_view data);

// Puts the content of the files, all on one file system, on the disk; one flush of the whole file
// system where that is cheaper than one per file.
errs::Error FlushFiles(const std::vector<std::filesystem::path>& files);

// Renames `from` to `to`, replacing `to`; where the platform allows it the rename is on the disk
// when this returns.
errs::Error RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts the directory's entries (names created or renamed in it) on the disk, where the platform
// needs that as a separate step.
errs::Error FlushDirectory(const std::filesystem::path& dir);

}  // namespace platform
