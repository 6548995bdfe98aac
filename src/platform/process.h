// This process's id, and whether another process still runs.
#pragma once

#include <cstdint>

namespace platform {

int64_t CurrentProcessId();

// Whether a process with this id exists now (it may belong to another account).
bool ProcessAlive(int64_t pid);

}  // namespace platform
