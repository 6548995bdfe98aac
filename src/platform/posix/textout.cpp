/*
 * Writes the given bytes unchanged to stdout or stderr, flushing after each call.
 */
#include "platform/textout.h"

#include <cstdio>

namespace platform {

void WriteText(TextStream stream, std::string_view utf8) {
  std::FILE* to = stream == TextStream::kOut ? stdout : stderr;
  std::fwrite(utf8.data(), 1, utf8.size(), to);
  std::fflush(to);
}

}  // namespace platform
