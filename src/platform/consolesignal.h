// Between the portable console-signal callback and each platform's handlers.
#pragma once

#include "cloud/errs/errors.h"

namespace platform::consolesignal {

// Installs the platform's handlers, once; each stop signal they catch calls RunCallback on a
// thread that may block.
errs::Error InstallHandlers();

// Calls the current callback; false when there is none.
bool RunCallback();

}  // namespace platform::consolesignal
