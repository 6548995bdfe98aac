#include "ks_hl7socket/service.h"

#include <chrono>
#include <string_view>

#include "cloud/logwriter/logger.h"
#include "ks_hl7socket/install.h"
#include "mllp/incoming/pool_task.h"
#include "mllp/store/fatal_exit.h"
#include "mllp/store/relay_root.h"
#include "platform/svcmgr.h"

namespace ks_hl7socket {
namespace {

// While a state is pending the manager hears from the service within each wait hint, with a check
// point one higher each time; the check is made every tenth of the hint, as Microsoft advises.
constexpr uint32_t kStartWaitHintMs = 10000;
constexpr std::chrono::milliseconds kStartCheckEvery(kStartWaitHintMs / 10);
// Beyond the relay's stop wait of seven seconds, the longest its Stop takes.
constexpr uint32_t kStopWaitHintMs = 10000;

platform::ServiceStatus StatusOf(uint32_t state, uint32_t accepts = 0) {
  platform::ServiceStatus status;
  status.state = state;
  status.accepts = accepts;
  return status;
}

// Points the fatal-exit report at this run's event log for as long as the run lasts. The report
// refers to the runner's locals, so it must be gone on every way out of the runner.
class FatalExitReportScope {
 public:
  FatalExitReportScope(platform::EventLog& elog, const std::string& name) {
    mllp::SetFatalExitReport([&elog, &name](std::string_view message) {
      (void)elog.Error(kEventId, name + " service failed: " + std::string(message));
    });
  }
  ~FatalExitReportScope() { mllp::SetFatalExitReport(nullptr); }
  FatalExitReportScope(const FatalExitReportScope&) = delete;
  FatalExitReportScope& operator=(const FatalExitReportScope&) = delete;
};

// Before the relay's log file exists its lines go to the standard error stream, which nobody keeps
// for a Windows service: the event log says it too.
void tell(platform::EventLog& elog, bool failed, const std::string& text) {
  logger::Line(text);
  (void)(failed ? elog.Warning(kEventId, text) : elog.Info(kEventId, text));
}

// The service's relay: the recovery actions are seen to first.
RelayFactory asService(const ServiceRunner& runner, const std::string& name) {
  return [&runner, &name](platform::EventLog& elog) {
    runner.keepRecoveryActions(name, elog);
    return runner.newRelay(elog);
  };
}

platform::ServiceStatus Pending(uint32_t state, uint32_t checkPoint, uint32_t waitHintMs) {
  platform::ServiceStatus status = StatusOf(state);
  status.checkPoint = checkPoint;
  status.waitHint = waitHintMs;
  return status;
}

}  // namespace

std::pair<bool, uint32_t> KsMllpSrv::Execute(const std::vector<std::string>&, platform::ChangeRequests& r,
                                             platform::StatusReports& changes) {
  uint32_t checkPoint = 1;
  changes.Send(Pending(platform::kServiceStartPending, checkPoint, kStartWaitHintMs));
  std::shared_ptr<mllp::Relay> relay = newRelay_(elog_);
  relay->Start();
  // Running only once the ports take connections: a port still held after a restart is retried,
  // and the manager (and whoever started the service) must not take the retries for a started relay.
  while (!relay->AwaitListening(kStartCheckEvery)) {
    changes.Send(Pending(platform::kServiceStartPending, ++checkPoint, kStartWaitHintMs));
  }
  changes.Send(StatusOf(platform::kServiceRunning, platform::kAcceptStop | platform::kAcceptShutdown));
  while (std::optional<platform::ChangeRequest> request = r.Receive()) {
    switch (request->cmd) {
      case platform::kControlInterrogate:
        changes.Send(request->currentStatus);
        break;
      case platform::kControlStop:
      case platform::kControlShutdown:
        changes.Send(Pending(platform::kServiceStopPending, 1, kStopWaitHintMs));
        // The ports and their connections are closed before the manager hears "stopped": a relay
        // started at once after it must find its ports free, and the process ends soon after.
        relay->Stop();
        changes.Send(StatusOf(platform::kServiceStopped));
        return {false, 0};
      default:
        (void)elog_.Error(kEventId, "unexpected control request #" + std::to_string(request->cmd));
        break;
    }
  }
  // The runner closed the request queue: nothing more can arrive.
  return {false, 0};
}

std::shared_ptr<mllp::Relay> NewRelayProcess(platform::EventLog& elog) {
  std::shared_ptr<mllp::RelayParts> parts = mllp::NewRelayParts();
  for (const mllp::AccessNote& note : mllp::KeepRelayFilesPrivate(parts->Disk(), mllp::RelayRoot())) {
    tell(elog, note.failed, note.text);
  }
  mllp::Pool();
  return mllp::NewMllpService({.parts = std::move(parts)});
}

void KeepRecoveryActions(const std::string& name, platform::EventLog& elog) {
  // Elsewhere the system's service manager restarts the relay (the unit's Restart=).
  if (platform::ServiceControlSupported()) {
    return;
  }
  auto [set, err] = keepRecoveryActions(name, ServiceSystem{});
  if (err) {
    tell(elog, true, "rcvry1: the service's recovery actions could not be checked or set: " + err.Text());
  } else if (set) {
    tell(elog, false, std::string("rcvry2: the service had no recovery actions, now set: ") + kRecoveryActionsText);
  }
}

RunResult runService(const std::string& name, bool isDebug, const ServiceRunner& runner) {
  auto [elog, err] = runner.openEventLog(name);
  if (err) {
    return RunResult::kDone;
  }
  (void)elog->Info(kEventId, "starting " + name + " service");
  {
    // A fatal exit inside the relay ends the process before the runner returns: say why here too.
    FatalExitReportScope report(*elog, name);
    KsMllpSrv handler(isDebug ? runner.newRelay : asService(runner, name), *elog);
    if (isDebug) {
      err = runner.runInConsole(name, handler);
    } else {
      platform::DispatchOutcome outcome = runner.dispatch(name, handler);
      if (outcome.notStartedByManager) {
        return RunResult::kNotAService;
      }
      err = outcome.err;
    }
  }
  if (err) {
    (void)elog->Error(kEventId, name + " service failed: " + err.Text());
  } else {
    (void)elog->Info(kEventId, name + " service stopped");
  }
  return RunResult::kDone;
}

}  // namespace ks_hl7socket
