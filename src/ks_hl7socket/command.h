// The program's entry logic: run as the service when the service manager started the process,
// otherwise carry out the command word.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cloud/errs/errors.h"
#include "ks_hl7socket/commands/find_command.h"
#include "ks_hl7socket/service.h"

namespace ks_hl7socket {

// What the command words act on; the real host drives the service manager.
struct Host {
  std::function<errs::Result<bool>()> isInteractive;
  std::function<RunResult(const std::string& name, bool isDebug)> runService;
  std::function<errs::Error(const std::string& name, const std::string& desc)> installService;
  std::function<errs::Error(const std::string& name)> removeService;
  std::function<errs::Error(const std::string& name)> startService;
  std::function<errs::Error(const std::string& name, uint32_t c, uint32_t to)> controlService;
  // Writes the relay's status to `out` as text or JSON; answers the exit status.
  std::function<int(bool json, std::ostream& out)> status;
  // Checks the site's set-up and writes one line per check to `out` as text or JSON; answers the
  // exit status.
  std::function<int(bool json, std::ostream& out)> check;
  // Searches the journal and the queue and writes what it found to `out`; answers the exit status.
  std::function<int(const FindRequest& request, std::ostream& out)> find;
  // Set a queued message of a port aside, or put held ones back (`file` may be "--all"); each
  // writes what it did to `out` as text or JSON and answers the exit status.
  std::function<int(const std::string& port, const std::string& file, bool json, std::ostream& out)> hold;
  std::function<int(const std::string& port, const std::string& file, bool json, std::ostream& out)> release;
};

// The host for this machine, for the program file `program` (platform::ProgramFile).
Host RealHost(const std::filesystem::path& program);

// Runs the program for its command line `args` (args[0] as invoked) and answers the exit status.
// What a command prints goes to `out`, the usage text to `usageOut`; fatal lines go through the
// process-wide logger.
int Main(const std::vector<std::string>& args, const Host& host, std::ostream& out, std::ostream& usageOut);

}  // namespace ks_hl7socket
