// The operating system's side of RealDisk() (platform/disk.h): the calls that differ between
// POSIX and Windows. Portable code reaches them through the Disk interface only.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "cloud/errs/errors.h"
#include "platform/disk.h"

namespace platform::os {

// `flush`: the content is on the disk before this returns, flushed through the file just written.
errs::Error WriteNewFile(const std::filesystem::path& file, std::string_view data, FileAccess access, bool flush);
errs::Error FlushFiles(const std::vector<std::filesystem::path>& files, FlushMode mode);
errs::Error RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);
errs::Error FlushDirectory(const std::filesystem::path& dir);
FileSystemFacts FactsOf(const std::filesystem::path& dir);

}  // namespace platform::os
