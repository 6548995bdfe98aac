// How the relay stops when it cannot go on: the one exit every fatal error takes.
#pragma once

#include <functional>
#include <string_view>

namespace mllp {

// Logs the message, flushes the log (waiting at most two seconds), tells the fatal-exit report (if
// any), writes the message and a line break to the standard error stream and ends the process
// with status 2.
[[noreturn]] void FatalExit(std::string_view message);

// Where a fatal exit is reported besides the log: the Windows service's event log, whose standard
// error stream nobody keeps. nullptr: nowhere.
void SetFatalExitReport(std::function<void(std::string_view)> report);

}  // namespace mllp
