/*
 * Decides whether the process runs as the service or carries out one command word, and turns the
 * outcome into an exit status. RealHost ties the words to the real disk and service manager as a
 * set of functions; Main acts through that set, so another Host can stand in for it. Main keeps a
 * fixed order: the session test, then a try as the service when the session is not interactive,
 * then the command line. Service-control errors are logged in one place at the end, while the
 * reporting words hand back the status their function answers.
 */
#include "ks_hl7socket/command.h"

#include <algorithm>
#include <cctype>

#include "cloud/logwriter/logger.h"
#include "ks_hl7socket/commands/check_command.h"
#include "ks_hl7socket/commands/hold_command.h"
#include "ks_hl7socket/install.h"
#include "ks_hl7socket/manage.h"
#include "ks_hl7socket/commands/status_command.h"
#include "ks_version.h"
#include "mllp/store/relay_root.h"
#include "mllp/store/settings.h"
#include "platform/disk.h"
#include "platform/service.h"
#include "platform/svcmgr.h"

namespace ks_hl7socket {
namespace {

constexpr char kDisplayName[] = "Kestrane HL7 Socket Service";
// Answered after a logged line, when the session test or a service operation fails; kUsageStatus
// means the command line was turned down before its command began.
constexpr int kFatalStatus = 1;
constexpr int kUsageStatus = 2;

int usage(std::ostream& out, const std::string& errmsg, const std::string& program) {
  // The text stays in one piece, so that a search finds it.
  // clang-format off
  out << errmsg << "\n\nusage: " << program
      << " <command>\n       where <command> is one of\n       install, remove, debug, start, stop, pause, continue, status [--json], check [--json],\n"
         "       find TEXT [--days N] [--json], hold PORT FILE [--json], release PORT FILE|--all [--json] or version.\n";
  // clang-format on
  out.flush();
  return kUsageStatus;
}

std::string lowerCase(std::string text) {
  // The character goes through unsigned char because std::tolower is undefined for the negative
  // values a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The settings file read once through `disk`, for a command that only looks.
std::function<errs::Result<ezjson::JsonMap>(const std::filesystem::path&)> settingsReader(platform::Disk& disk) {
  return [&disk](const std::filesystem::path& file) { return mllp::ReadSettingsOnce(disk, file); };
}

}  // namespace

Host RealHost(const std::filesystem::path& program) {
  // The one disk every command word reads and writes the relay's files through.
  platform::Disk& disk = platform::RealDisk();
  ServiceSystem sys;
  // Set before the lambdas below are made: each service function keeps its own copy of sys, so a
  // later change would not reach it.
  sys.program = program;
  Host host;
  host.isInteractive = platform::IsInteractiveSession;
  host.runService = [](const std::string& name, bool isDebug) { return runService(name, isDebug); };
  // Where the system's own service manager installs and controls services, every such command
  // fails with the reason before it looks at anything (install would otherwise look for the
  // program file first).
  host.installService = [sys](const std::string& name, const std::string& desc) {
    if (errs::Error err = platform::ServiceControlSupported()) {
      return err;
    }
    return installService(name, desc, sys);
  };
  host.removeService = [sys](const std::string& name) {
    if (errs::Error err = platform::ServiceControlSupported()) {
      return err;
    }
    return removeService(name, sys);
  };
  host.startService = [sys](const std::string& name) {
    if (errs::Error err = platform::ServiceControlSupported()) {
      return err;
    }
    return startService(name, sys);
  };
  host.controlService = [sys](const std::string& name, uint32_t c, uint32_t to) {
    if (errs::Error err = platform::ServiceControlSupported()) {
      return err;
    }
    return controlService(name, c, to, sys);
  };
  // The disk is held by reference and has to outlive the Host. The relay root is looked up at each
  // call, not when the Host is built.
  host.status = [&disk](bool json, std::ostream& out) {
    StatusSources sources;
    sources.liveness = RealLiveness;
    sources.readSettings = settingsReader(disk);
    StatusReport report = GatherStatus(mllp::RelayRoot(), disk, sources);
    if (json) {
      PrintStatusJson(report, out);
    } else {
      PrintStatus(report, out);
    }
    return StatusExitCode(report);
  };
  host.check = [&disk](bool json, std::ostream& out) {
    return CheckCommand(RealCheckEnv(mllp::RelayRoot(), disk), json, out);
  };
  host.find = [&disk](const FindRequest& request, std::ostream& out) {
    FindEnv env;
    env.root = mllp::RelayRoot();
    env.disk = &disk;
    env.readSettings = settingsReader(disk);
    return FindCommand(env, request, out);
  };
  host.hold = [&disk](const std::string& port, const std::string& file, bool json, std::ostream& out) {
    return HoldCommand(RealHoldEnv(mllp::RelayRoot(), disk), port, file, json, out);
  };
  host.release = [&disk](const std::string& port, const std::string& file, bool json, std::ostream& out) {
    return ReleaseCommand(RealHoldEnv(mllp::RelayRoot(), disk), port, file, json, out);
  };
  return host;
}

int Main(const std::vector<std::string>& args, const Host& host, std::ostream& out, std::ostream& usageOut) {
  // err is used again below for the result of the service commands. It is empty once this check is
  // passed.
  auto [interactive, err] = host.isInteractive();
  if (err) {
    logger::Log("failed to determine if we are running in an interactive session:", err);
    return kFatalStatus;
  }
  // Started by the service manager, the command line means nothing.
  if (!interactive && host.runService(kServiceName, false) == RunResult::kDone) {
    return 0;
  }
  // Reached in an interactive session, or when runService did not answer kDone, as with
  // kNotAService; then the command line counts.
  const std::string program = args.empty() ? "" : args[0];
  if (args.size() < 2) {
    return usage(usageOut, "no command specified", program);
  }
  const std::string cmd = lowerCase(args[1]);
  if (cmd == "install") {
    err = host.installService(kServiceName, kDisplayName);
  } else if (cmd == "remove") {
    err = host.removeService(kServiceName);
  } else if (cmd == "debug") {
    host.runService(kServiceName, true);
    return 0;
  } else if (cmd == "start") {
    err = host.startService(kServiceName);
  } else if (cmd == "stop") {
    err = host.controlService(kServiceName, platform::kControlStop, platform::kServiceStopped);
  } else if (cmd == "pause") {
    err = host.controlService(kServiceName, platform::kControlPause, platform::kServicePaused);
  } else if (cmd == "continue") {
    err = host.controlService(kServiceName, platform::kControlContinue, platform::kServiceRunning);
  } else if (cmd == "status" || cmd == "check") {
    // An empty option means text. After the check the option can only be empty or --json, so being
    // non-empty serves as the json flag.
    const std::string option = args.size() > 2 ? lowerCase(args[2]) : "";
    if (!option.empty() && option != "--json") {
      return usage(usageOut, "invalid option " + option, program);
    }
    return (cmd == "status" ? host.status : host.check)(!option.empty(), out);
  } else if (cmd == "find") {
    // begin() + 2 is valid because at least two words are present here; a bare find gives an empty
    // list, which ParseFindWords has to judge. The words keep their case.
    auto [request, findErr] = ParseFindWords(std::vector<std::string>(args.begin() + 2, args.end()));
    if (findErr) {
      return usage(usageOut, findErr.Text(), program);
    }
    return host.find(request, out);
  } else if (cmd == "hold" || cmd == "release") {
    // PORT and FILE in their order, --json anywhere after the command word.
    std::vector<std::string> operands;
    bool json = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (lowerCase(args[i]) == "--json") {
        json = true;
      } else {
        // Only --all is folded, and only for release, so that --ALL reaches the host as --all.
        // Ports and file names are passed on as typed, since case can matter in a file name.
        operands.push_back(lowerCase(args[i]) == "--all" && cmd == "release" ? "--all" : args[i]);
      }
    }
    if (operands.size() != 2) {
      return usage(usageOut, cmd + " takes a port and a message file (" + cmd + " 2575 batch000000007/msg000000042)",
                   program);
    }
    return (cmd == "hold" ? host.hold : host.release)(operands[0], operands[1], json, out);
  } else if (cmd == "version") {
    out << ks::kVersion << "\n";
    out.flush();
    return 0;
  } else {
    return usage(usageOut, "invalid command " + cmd, program);
  }
  // The other words have returned by now, so err belongs to a service operation. The colon is
  // joined to the name because the logger puts a space between its arguments: failed to stop
  // ks_hl7socket: reason.
  if (err) {
    logger::Log("failed to " + cmd, std::string(kServiceName) + ":", err);
    return kFatalStatus;
  }
  return 0;
}

}  // namespace ks_hl7socket
