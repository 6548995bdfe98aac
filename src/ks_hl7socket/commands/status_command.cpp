#include "ks_hl7socket/commands/status_command.h"

#include <algorithm>
#include <system_error>

#include "cloud/ezjson/ezjson.h"
#include "cloud/logwriter/logger.h"
#include "ks_hl7socket/service.h"
#include "mllp/store/queue_reader.h"
#include "platform/process.h"
#include "platform/svcmgr.h"

namespace ks_hl7socket {
namespace {

namespace fs = std::filesystem;

int64_t modifiedAt(const fs::path& file) {
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  if (ec) {
    return 0;
  }
  return mllp::UnixSeconds(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written)));
}

// One port directory's queue; a batch that cannot be listed counts as empty.
PortQueue surveyPort(const fs::path& portDir) {
  PortQueue q;
  q.name = portDir.filename().string();
  auto [batches, err] = mllp::getBatchPaths(portDir);
  if (err) {
    return q;
  }
  for (const fs::path& batch : batches) {
    auto [files, filesErr] = mllp::getMsgFiles(batch);
    if (filesErr || files.empty()) {
      continue;
    }
    q.queued += static_cast<int64_t>(files.size());
    ++q.batches;
    // Names are in order of arrival, so the first file of a batch is its oldest.
    const int64_t at = modifiedAt(files.front());
    if (at != 0 && (q.oldestAt == 0 || at < q.oldestAt)) {
      q.oldestAt = at;
    }
  }
  return q;
}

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
  auto [manager, err] = platform::ConnectServiceManager();
  if (err) {
    return std::nullopt;
  }
  auto [service, openErr] = manager->Open(kServiceName);
  if (openErr) {
    return std::nullopt;
  }
  auto [status, queryErr] = service->Query();
  if (queryErr) {
    return std::nullopt;
  }
  return status.state;
}

std::string minutesText(int64_t seconds) { return std::to_string(seconds / 60) + " minutes"; }

std::vector<std::string> problemsOf(const StatusReport& r) {
  std::vector<std::string> problems;
  if (!r.liveness.running) {
    problems.push_back("the relay is not running");
  }
  int64_t queued = 0;
  for (const PortQueue& q : r.ports) {
    queued += q.queued;
  }
  if (queued == 0 || !r.relay) {
    return problems;
  }
  const int64_t since = std::max(r.relay->lastSuccessAt, r.relay->startedAt);
  const int64_t period = std::chrono::duration_cast<std::chrono::seconds>(r.alertPeriod).count();
  if (since != 0 && r.now - since > period) {
    problems.push_back(std::to_string(queued) + " messages queued and no upload check has succeeded for " +
                       minutesText(r.now - since) + " (alert period " + minutesText(period) + ")");
  }
  return problems;
}

std::string when(int64_t t) {
  return t == 0 ? "never" : logger::Timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(t)));
}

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
  const int64_t pid = relay ? relay->pid : 0;
  if (platform::ProcessAlive(pid)) {
    return {true, "process " + std::to_string(pid)};
  }
  if (service) {
    return {false, "service " + serviceStateName(*service)};
  }
  return {false, pid != 0 ? "process " + std::to_string(pid) + " has ended" : "never started"};
}

StatusReport GatherStatus(const fs::path& root, std::chrono::minutes alertPeriod, const StatusSources& sources) {
  StatusReport r;
  r.now = mllp::UnixSeconds(sources.now());
  r.alertPeriod = alertPeriod;
  auto [ports, err] = mllp::getPortDirs(root);
  if (err) {
    r.problems.push_back("the queue cannot be read: " + err.Text());
  }
  for (const fs::path& port : ports) {
    r.ports.push_back(surveyPort(port));
  }
  if (auto [relay, readErr] = mllp::ReadStatusFile(root / mllp::kStatusFileName); !readErr) {
    r.relay = relay;
  }
  r.liveness = sources.liveness(r.relay);
  for (std::string& problem : problemsOf(r)) {
    r.problems.push_back(std::move(problem));
  }
  return r;
}

int StatusExitCode(const StatusReport& report) { return report.problems.empty() ? 0 : 1; }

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
    out << "\nlast delivery: " << when(s.lastDeliveryAt) << "\n";
    if (!s.lastError.empty()) {
      out << "last error: " << s.lastError << "\n";
    }
  }
  for (const PortQueue& q : r.ports) {
    out << q.name << ": " << q.queued << " queued in " << q.batches << " batches";
    if (q.oldestAt != 0) {
      out << ", oldest " << age(std::max<int64_t>(0, r.now - q.oldestAt));
    }
    out << "\n";
  }
  for (const std::string& problem : r.problems) {
    out << "problem: " << problem << "\n";
  }
  out.flush();
}

void PrintStatusJson(const StatusReport& r, std::ostream& out) {
  ezjson::JsonMap m = ezjson::NewMap();
  (*m)["health"] = r.problems.empty() ? "healthy" : "degraded";
  (*m)["now"] = r.now;
  (*m)["alertPeriodMinutes"] = static_cast<int64_t>(r.alertPeriod.count());
  ezjson::List problems = ezjson::NewList();
  for (const std::string& problem : r.problems) {
    problems->push_back(problem);
  }
  (*m)["problems"] = problems;
  ezjson::JsonMap relay = r.relay ? mllp::EncodeRelayState(*r.relay) : ezjson::NewMap();
  (*relay)["running"] = r.liveness.running;
  (*relay)["runningAs"] = r.liveness.how;
  (*m)["relay"] = relay;
  auto ports = std::make_shared<std::vector<ezjson::JsonMap>>();
  for (const PortQueue& q : r.ports) {
    ezjson::JsonMap port = ezjson::NewMap();
    (*port)["name"] = q.name;
    (*port)["queued"] = q.queued;
    (*port)["batches"] = q.batches;
    if (q.oldestAt != 0) {
      (*port)["oldestAt"] = q.oldestAt;
      (*port)["oldestAgeSeconds"] = std::max<int64_t>(0, r.now - q.oldestAt);
    }
    ports->push_back(port);
  }
  (*m)["ports"] = ports;
  out << ezjson::Byteify(m, false).first << "\n";
  out.flush();
}

}  // namespace ks_hl7socket
