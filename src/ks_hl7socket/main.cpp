#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cloud/logwriter/logger.h"
#include "ks_hl7socket/command.h"
#include "mllp/store/settings.h"
#include "mllp/incoming/pool_task.h"
#include "mllp/store/relay_root.h"
#include "platform/process.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // The same bytes on both systems: the C runtime would otherwise turn every "\n" of the usage
  // text and the log lines into "\r\n" (and a log line's own "\r\n" into "\r\r\n").
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::string argv0 = argc > 0 ? argv[0] : "";
  const std::filesystem::path program = platform::ProgramFile(argv0);
  mllp::SetProgramPath(program);
  const std::vector<std::string> args(argv, argv + argc);
  // The relay's process-wide singletons exist before the command line is looked at: the settings
  // store (whose first load makes the relay root), then the pool.
  if (ks_hl7socket::LoadsRelay(args)) {
    mllp::S();
    mllp::Pool();
  }
  const int status = ks_hl7socket::Main(args, ks_hl7socket::RealHost(program), std::cout, std::cerr);
  // The relay's tasks have no orderly end and may still be running: end the process without
  // running destructors under them, once the log writer has put what it holds on disk (dropping
  // the logger's output closes and flushes it).
  logger::SetOutput(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
