// This process's id, and whether another process still runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform {

int64_t CurrentProcessId();

// The program file. On Windows the system's own wide-character record of it, which holds any
// directory name (the narrow command line is converted to the ANSI code page and may not);
// elsewhere the first command-line element `argv0`, as invoked.
std::filesystem::path ProgramFile(std::string_view argv0);

// Whether a process with this id exists now (it may belong to another account).
bool ProcessAlive(int64_t pid);

}  // namespace platform
