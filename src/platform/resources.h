// The process's own resources: its limit on open descriptors, and memory freed but still held.
#pragma once

#include <cstdint>

namespace platform {

// Raises the soft limit on open descriptors to the hard limit; answers the soft limit now in force,
// or 0 where the system has no such per-process limit.
uint64_t RaiseOpenFileLimit();

// The soft limit on open descriptors now in force, or 0 where the system has none.
uint64_t OpenFileLimit();

// Hands memory the allocator holds free back to the system (after a flood, or a large message).
void ReleaseFreeMemory();

}  // namespace platform
