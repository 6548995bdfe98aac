#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/console.h"
#include "platform/service.h"

namespace platform {

// A service here is a process that systemd started itself: systemd sets INVOCATION_ID for the
// processes of a unit, but children of those (a shell in a CI runner's unit) inherit it too, so
// the parent must be the manager as well.
errs::Result<bool> IsInteractiveSession() {
  if (std::getenv("INVOCATION_ID") == nullptr) {
    return {true, errs::Error()};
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
