/*
 * Measures the queues on disk, judges the relay's health and renders the result as JSON.
 * ProblemsOf returns its findings without storing them, and StatusObject derives "health" from the
 * report's problems, so a caller must put them into the report before rendering it.
 */
#include "mllp/status/status_report.h"

#include <algorithm>
#include <system_error>

#include "mllp/store/queue_hold.h"
#include "mllp/store/queue_layout.h"
#include "mllp/store/queue_reader.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

// Answers 0 when the time cannot be read, for instance because the file went away after it was
// listed; SurveyPort then ignores it.
int64_t modifiedAt(const fs::path& file) {
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  if (ec) {
    return 0;
  }
  // The file clock may count from another epoch, so the time is converted to the system clock
  // before it becomes Unix seconds.
  return UnixSeconds(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written)));
}

std::string minutesText(int64_t seconds) { return std::to_string(seconds / 60) + " minutes"; }

}  // namespace

PortQueue SurveyPort(const fs::path& portDir, platform::Disk& disk) {
  PortQueue q;
  q.name = portDir.filename().string();
  auto [batches, err] = getBatchPaths(portDir, disk);
  // A port that cannot be listed is still reported by name, with its counts at 0.
  if (err) {
    return q;
  }
  for (const fs::path& batch : batches) {
    auto [files, filesErr] = getMsgFiles(batch, disk);
    if (filesErr || files.empty()) {
      continue;
    }
    q.queued += static_cast<int64_t>(files.size());
    ++q.batches;
    // Names are in order of arrival, so the first file of a batch is its oldest.
    const int64_t at = modifiedAt(files.front());
    // An oldestAt of 0 means no time has been found yet, so it must not win the comparison as the
    // smallest value.
    if (at != 0 && (q.oldestAt == 0 || at < q.oldestAt)) {
      q.oldestAt = at;
    }
  }
  q.held = static_cast<int64_t>(ListMessages(disk, HeldDir(portDir)).first.size());
  return q;
}

std::vector<std::string> ProblemsOf(const StatusReport& r) {
  std::vector<std::string> problems;
  if (!r.liveness.running) {
    problems.push_back("the relay is not running");
  }
  int64_t queued = 0;
  for (const PortQueue& q : r.ports) {
    queued += q.queued;
  }
  // With an empty queue, a lack of successful checks harms nobody, and without the relay's account
  // there is no time to measure from.
  if (queued == 0 || !r.relay) {
    return problems;
  }
  // Counting from the later of start and last success gives a restarted relay a full period. With
  // a start at 1000, no success and a period of 900 seconds, 1900 is still fine and 1901 is a
  // problem.
  const int64_t since = std::max(r.relay->lastSuccessAt, r.relay->startedAt);
  const int64_t period = std::chrono::duration_cast<std::chrono::seconds>(r.alertPeriod).count();
  if (since != 0 && r.now - since > period) {
    problems.push_back(std::to_string(queued) + " messages queued and no upload check has succeeded for " +
                       minutesText(r.now - since) + " (alert period " + minutesText(period) + ")");
  }
  return problems;
}

ezjson::JsonMap StatusObject(const StatusReport& r) {
  ezjson::JsonMap m = ezjson::NewMap();
  (*m)["health"] = r.problems.empty() ? "healthy" : "degraded";
  (*m)["now"] = r.now;
  (*m)["alertPeriodMinutes"] = static_cast<int64_t>(r.alertPeriod.count());
  ezjson::List problems = ezjson::NewList();
  for (const std::string& problem : r.problems) {
    problems->push_back(problem);
  }
  (*m)["problems"] = problems;
  // Without a state the object still carries "running" and "runningAs", added below.
  ezjson::JsonMap relay = r.relay ? EncodeRelayState(*r.relay) : ezjson::NewMap();
  (*relay)["running"] = r.liveness.running;
  (*relay)["runningAs"] = r.liveness.how;
  (*m)["relay"] = relay;
  auto ports = std::make_shared<std::vector<ezjson::JsonMap>>();
  for (const PortQueue& q : r.ports) {
    ezjson::JsonMap port = ezjson::NewMap();
    (*port)["name"] = q.name;
    (*port)["queued"] = q.queued;
    (*port)["batches"] = q.batches;
    (*port)["held"] = q.held;
    if (q.stuck) {
      (*port)["stuck"] = EncodeStuckHead(*q.stuck);
    }
    // The age is held at 0 when the file's time lies ahead of the clock: now 100 and oldestAt 105
    // give 0, not -5.
    if (q.oldestAt != 0) {
      (*port)["oldestAt"] = q.oldestAt;
      (*port)["oldestAgeSeconds"] = std::max<int64_t>(0, r.now - q.oldestAt);
    }
    ports->push_back(port);
  }
  (*m)["ports"] = ports;
  return m;
}

}  // namespace mllp
