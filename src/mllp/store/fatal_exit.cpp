#include "mllp/store/fatal_exit.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace mllp {

void FatalExit(std::string_view message) {
  std::string line(message);
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(2);
}

}  // namespace mllp
