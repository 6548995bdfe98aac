// The log writer's files: the day's file name, the header of a new file, the CR LF rule, and
// pruning the directory to the newest five.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/errs/errors.h"

namespace logwriter {

// Where a flush writes, and what starts a newly created file.
struct LogTarget {
  std::filesystem::path dir;
  std::string prefix;
  std::string appNameAndVersion;  // header text; empty means no header
};

// A text holding a line feed but no carriage return gets every line feed turned into CR LF; any
// other text comes back unchanged.
std::string crlf(std::string_view b);

// "<prefix>_YYYY_MM_DD_log.txt" for the local day at `when`.
std::string dayFileName(const std::string& prefix, std::chrono::system_clock::time_point when);

struct DayFile {
  std::filesystem::path path;
  std::ofstream out;
};

// The day's file at `when`, opened for appending (binary, so the Windows runtime adds no CR). A file
// this call creates triggers pruning and starts with the header line.
errs::Result<DayFile> getFile(const LogTarget& target, std::chrono::system_clock::time_point when);

// Appends `buffers` in order to the day's file at `when`. Stops at the first failure and returns it;
// the lines of a failed flush are not written again.
errs::Error writeToFile(const LogTarget& target, std::chrono::system_clock::time_point when,
                        const std::vector<std::string>& buffers);

// Creates `dir` (one level, failure ignored), then removes the entries matching "<prefix>*.txt",
// oldest modification time first, until at most five remain. Stops at the first listing or
// removal failure and returns it.
errs::Error pruneDir(const std::filesystem::path& dir, const std::string& prefix);

}  // namespace logwriter
