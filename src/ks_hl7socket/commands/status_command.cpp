/*
 * Builds one StatusReport from the settings, the queue directories, the relay's status file and a
 * liveness check, then renders it as text or JSON. A source that cannot be read does not stop the
 * report; unreadable settings or an unreadable queue become entries in its problems list. That
 * list alone decides both the headline and the exit code, so the two cannot disagree. The relay
 * state has to be read before liveness is asked, and the verdict is computed last, from the filled
 * report.
 */
#include "ks_hl7socket/commands/status_command.h"

#include <algorithm>

#include "cloud/ezjson/ezjson.h"
#include "cloud/logwriter/logger.h"
#include "ks_hl7socket/commands/command_output.h"
#include "ks_hl7socket/service.h"
#include "mllp/store/queue_reader.h"
#include "platform/process.h"
#include "platform/svcmgr.h"

namespace ks_hl7socket {
namespace {

namespace fs = std::filesystem;

// The result is placed after the word "service" in the liveness text, so a state without a name
// here still reads as a phrase, with its number.
std::string serviceStateName(uint32_t state) {
  switch (state) {
    case platform::kServiceStopped:
      return "stopped";
    case platform::kServiceStartPending:
      return "starting";
    case platform::kServiceStopPending:
      return "stopping";
    case platform::kServiceRunning:
      return "running";
    case platform::kServicePaused:
      return "paused";
    default:
      return "in state " + std::to_string(state);
  }
}

// The installed service's state, if the program manages its service here and it is installed.
std::optional<uint32_t> serviceState() {
  if (platform::ServiceControlSupported()) {
    return std::nullopt;
  }
  auto [manager, err] = platform::ConnectServiceManager(platform::ManagerAccess::kOpen);
  if (err) {
    return std::nullopt;
  }
  // Asks for the query right only, as nothing is changed. A failed connect, open or query gives no
  // value, the same as a service that is not installed, and the caller goes on to the process
  // check.
  auto [service, openErr] = manager->Open(kServiceName, platform::kRightQueryStatus);
  if (openErr) {
    return std::nullopt;
  }
  auto [status, queryErr] = service->Query();
  if (queryErr) {
    return std::nullopt;
  }
  return status.state;
}

// Takes Unix seconds, with 0 standing for an event that has not happened.
std::string when(int64_t t) {
  return t == 0 ? "never" : logger::Timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(t)));
}

// Units change at two minutes and two hours, and division rounds down: 119 gives "119 s", 120 "2
// min", 7199 "119 min" and 10799 "2 h".
std::string age(int64_t seconds) {
  if (seconds < 120) {
    return std::to_string(seconds) + " s";
  }
  if (seconds < 2 * 3600) {
    return std::to_string(seconds / 60) + " min";
  }
  return std::to_string(seconds / 3600) + " h";
}

}  // namespace

Liveness RealLiveness(const std::optional<mllp::RelayState>& relay) {
  const std::optional<uint32_t> service = serviceState();
  if (service == platform::kServiceRunning) {
    return {true, "service running"};
  }
  // Pid 0 stands for no recorded process. The process is checked before a service that is not
  // running is reported, so a relay started from a console counts as running beside an installed
  // but stopped service.
  const int64_t pid = relay ? relay->pid : 0;
  if (platform::ProcessAlive(pid)) {
    return {true, "process " + std::to_string(pid)};
  }
  if (service) {
    return {false, "service " + serviceStateName(*service)};
  }
  return {false, pid != 0 ? "process " + std::to_string(pid) + " has ended" : "never started"};
}

StatusReport GatherStatus(const fs::path& root, platform::Disk& disk, const StatusSources& sources) {
  StatusReport r;
  r.now = mllp::UnixSeconds(sources.now());
  // On failure r.alertPeriod is not assigned and keeps the report's default, so the verdict below
  // still has a period to work with.
  if (auto [settings, settingsErr] = sources.readSettings(root / mllp::kSettingsFileName); settingsErr) {
    r.problems.push_back("the settings cannot be read (" + settingsErr.Text() +
                         "): run status from an elevated prompt or as the relay's account");
  } else {
    r.alertPeriod = mllp::alertPeriodOf(settings);
  }
  auto [ports, err] = mllp::getPortDirs(root, disk);
  if (err) {
    r.problems.push_back("the queue cannot be read: " + err.Text());
  }
  for (const fs::path& port : ports) {
    r.ports.push_back(mllp::SurveyPort(port, disk));
  }
  // A status file that cannot be read adds no problem of its own: r.relay stays empty, and
  // liveness gets to see that.
  if (auto [relay, readErr] = mllp::ReadStatusFile(disk, root / mllp::kStatusFileName); !readErr) {
    r.relay = relay;
    for (PortQueue& q : r.ports) {
      // The file tells of the relay's last check, while q.queued was counted just now. If the
      // queue has emptied since, the entry is out of date and is left out.
      if (auto it = relay.stuck.find(q.name); it != relay.stuck.end() && q.queued > 0) {
        q.stuck = it->second;
      }
    }
  }
  r.liveness = sources.liveness(r.relay);
  // Needs ports, relay, alertPeriod and liveness in place. Its findings are added behind the read
  // failures above, so those print first.
  for (std::string& problem : mllp::ProblemsOf(r)) {
    r.problems.push_back(std::move(problem));
  }
  return r;
}

int StatusExitCode(const StatusReport& report) { return report.problems.empty() ? kExitGood : kExitProblem; }

void PrintStatus(const StatusReport& r, std::ostream& out) {
  out << "ks_hl7socket: " << (r.problems.empty() ? "healthy" : "degraded") << "\n";
  out << "relay: " << (r.liveness.running ? "running" : "not running") << " (" << r.liveness.how << ")\n";
  if (r.relay) {
    const mllp::RelayState& s = *r.relay;
    out << "version: " << s.version << "\n";
    out << "started: " << when(s.startedAt) << "\n";
    out << "since start: " << s.received << " received, " << s.delivered << " delivered\n";
    out << "last check: " << when(s.lastCheckAt);
    if (!s.lastCheckResult.empty()) {
      out << " (" << s.lastCheckResult << ")";
    }
    // The newline comes first because it ends the "last check" line, which may or may not have had
    // a result added.
    out << "\nlast delivery: " << when(s.lastDeliveryAt) << "\n";
    if (!s.lastError.empty()) {
      out << "last error: " << s.lastError << "\n";
    }
  }
  for (const PortQueue& q : r.ports) {
    out << q.name << ": " << q.queued << " queued in " << q.batches << " batches";
    if (q.oldestAt != 0) {
      // A file time later than r.now, for instance after the clock was set back, would give a
      // negative age; it is shown as "0 s".
      out << ", oldest " << age(std::max<int64_t>(0, r.now - q.oldestAt));
    }
    if (q.held != 0) {
      out << ", " << q.held << " held";
    }
    out << "\n";
    if (q.stuck) {
      out << q.name << ": waits behind " << mllp::DescribeStuckHead(*q.stuck) << "\n";
    }
  }
  for (const std::string& problem : r.problems) {
    out << "problem: " << problem << "\n";
  }
  out.flush();
}

void PrintStatusJson(const StatusReport& r, std::ostream& out) {
  WriteJsonLine(mllp::StatusObject(r), out);
}

}  // namespace ks_hl7socket
