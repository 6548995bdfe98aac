#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cloud/logwriter/logger.h"
#include "ks_hl7socket/command.h"
#include "mllp/store/relay_root.h"
#include "platform/process.h"
#include "platform/textout.h"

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
  // The relay's process-wide stores are made only when the relay runs (see service.h): a command
  // loads only what it needs, so `version` and `status` work for an account that may not read the
  // settings.
  const std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  {
    platform::TextOut out(platform::TextStream::kOut);
    platform::TextOut usageOut(platform::TextStream::kErr);
    status = ks_hl7socket::Main(args, ks_hl7socket::RealHost(program), out, usageOut);
  }
  // The relay's tasks have no orderly end and may still be running: end the process without
  // running destructors under them, once the log writer has put what it holds on disk (dropping
  // the logger's output closes and flushes it).
  logger::SetOutput(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
