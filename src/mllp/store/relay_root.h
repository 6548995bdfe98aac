// Where the relay keeps its files, and the shared ways of making directories and of stopping the
// process on a fatal error.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "cloud/errs/errors.h"
#include "platform/disk.h"

namespace mllp {

// Records the program's first command-line element; main calls this before anything else.
void SetProgramPath(std::string_view argv0);

// base/mllp, where base is the directory part of the program path made absolute.
std::filesystem::path RelayRoot();

// Creates the directory and any missing parents, each flushed into its parent; one that already
// exists counts as success.
errs::Error ensureDir(const std::filesystem::path& dir, platform::Disk& disk = platform::RealDisk());

// Logs the message, flushes the log (waiting at most two seconds), tells the fatal-exit report (if
// any), writes the message and a line break to the standard error stream and ends the process
// with status 2.
[[noreturn]] void FatalExit(std::string_view message);

// Where a fatal exit is reported besides the log: the Windows service's event log, whose standard
// error stream nobody keeps. nullptr: nowhere.
void SetFatalExitReport(std::function<void(std::string_view)> report);

}  // namespace mllp
