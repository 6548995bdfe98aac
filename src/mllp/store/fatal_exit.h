// How the relay stops when it cannot go on: the one exit every fatal error takes.
#pragma once

#include <string_view>

namespace mllp {

// Writes the message and a line break to the standard error stream and ends the process with status 2.
[[noreturn]] void FatalExit(std::string_view message);

}  // namespace mllp
