#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cloud/logwriter/logger.h"
#include "ks_hl7socket/command.h"
#include "mllp/relayroot.h"

int main(int argc, char** argv) {
  const std::string argv0 = argc > 0 ? argv[0] : "";
  mllp::SetProgramPath(argv0);
  const std::vector<std::string> args(argv, argv + argc);
  const int status = ks_hl7socket::Main(args, ks_hl7socket::RealHost(argv0), std::cerr);
  // The relay's tasks have no orderly end and may still be running: end the process without
  // running destructors under them, once the log writer has put what it holds on disk (dropping
  // the logger's output closes and flushes it).
  logger::SetOutput(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
