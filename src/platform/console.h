// Console stop signals: Ctrl-C, Ctrl-Break and the console closing on Windows; SIGINT, SIGTERM
// and SIGHUP on POSIX.
#pragma once

#include <functional>

#include "cloud/errs/errors.h"

namespace platform {

// Calls `onSignal` for every later console stop signal, on a thread other than the one the signal
// interrupted, so it may block. A later call replaces the callback; an empty one drops it, and the
// signals are then swallowed.
errs::Error OnConsoleSignal(std::function<void()> onSignal);

}  // namespace platform
