// The operating system's side of RealDisk() (platform/disk.h): the calls that differ between
// POSIX and Windows. Portable code reaches them through the Disk interface only.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "cloud/errs/errors.h"
#include "platform/disk.h"

namespace platform::os {

// `flush`: the content is on the disk before this returns, flushed through the file just written.
errs::Error WriteNewFile(const std::filesystem::path& file, std::string_view data, FileAccess access, bool flush);
errs::Result<std::unique_ptr<FileSystemFlush>> OpenFileSystemFlush(const std::filesystem::path& dir);
errs::Error RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);
errs::Error RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
errs::Error FlushDirectory(const std::filesystem::path& dir);
FileSystemFacts FactsOf(const std::filesystem::path& dir);
// Opens for appending (O_APPEND / FILE_APPEND_DATA), so each write lands whole at the end.
errs::Error AppendFile(const std::filesystem::path& file, std::string_view data);

}  // namespace platform::os
