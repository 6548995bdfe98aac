#include "platform/resources.h"

#include <malloc.h>

namespace platform {

// Windows has no per-process limit on sockets and file handles to raise.
uint64_t RaiseOpenFileLimit() { return 0; }

uint64_t OpenFileLimit() { return 0; }

void ReleaseFreeMemory() { _heapmin(); }

}  // namespace platform
