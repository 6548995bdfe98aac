#include "platform/service.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/console.h"

namespace platform {

// A service here is a process that a service manager started itself. systemd tells its units'
// processes apart by INVOCATION_ID, but every child inherits that variable (a CI job's shell in a
// runner's unit has it too), so the process must also be the very one systemd started: the one
// whose pid is in SYSTEMD_EXEC_PID (systemd 248 and later), or, where that is not set, one whose
// parent is systemd (the system manager or a user's). Whether standard input is a terminal says
// nothing here: CI runs commands without one.
errs::Result<bool> IsInteractiveSession() {
  if (std::getenv("INVOCATION_ID") == nullptr) {
    return {true, errs::Error()};
  }
  if (const char* execPid = std::getenv("SYSTEMD_EXEC_PID")) {
    return {std::string(execPid) != std::to_string(getpid()), errs::Error()};
  }
  const std::string commFile = "/proc/" + std::to_string(getppid()) + "/comm";
  std::ifstream in(commFile);
  std::string parent;
  if (!in || !std::getline(in, parent)) {
    return {false, errs::Error::New("cannot read " + commFile)};
  }
  return {parent != "systemd", errs::Error()};
}

// systemd stops a unit with SIGTERM; its journal keeps the standard error stream, so the state
// reports go there.
DispatchOutcome RunServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  auto report = [&name](const ServiceStatus& status) {
    std::string line = name + ": service state " + std::to_string(status.state) + ", accepted controls " +
                       std::to_string(status.accepts) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  return DispatchOutcome{RunInConsole(name, handler, OnConsoleSignal, report)};
}

}  // namespace platform
