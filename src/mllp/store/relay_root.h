// Where the relay keeps its files, and the shared ways of making directories and of stopping the
// process on a fatal error.
#pragma once

#include <filesystem>
#include <string_view>

#include "cloud/errs/errors.h"

namespace mllp {

// Records the program file (platform::ProgramFile); main calls this before anything else.
void SetProgramPath(const std::filesystem::path& program);

// base/mllp, where base is the directory part of the program path made absolute.
std::filesystem::path RelayRoot();

// Creates the directory and any missing parents; one that already exists counts as success.
errs::Error ensureDir(const std::filesystem::path& dir);

// Writes the message and a line break to the standard error stream and ends the process with status 2.
[[noreturn]] void FatalExit(std::string_view message);

}  // namespace mllp
