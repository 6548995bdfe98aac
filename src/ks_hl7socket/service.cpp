#include "ks_hl7socket/service.h"

#include <string_view>
#include <thread>

#include "mllp/store/fatal_exit.h"

namespace ks_hl7socket {
namespace {

platform::ServiceStatus StatusOf(uint32_t state, uint32_t accepts = 0) {
  platform::ServiceStatus status;
  status.state = state;
  status.accepts = accepts;
  return status;
}

}  // namespace

std::pair<bool, uint32_t> KsMllpSrv::Execute(const std::vector<std::string>&, platform::ChangeRequests& r,
                                             platform::StatusReports& changes) {
  changes.Send(StatusOf(platform::kServiceStartPending));
  changes.Send(StatusOf(platform::kServiceRunning, platform::kAcceptStop | platform::kAcceptShutdown));
  std::shared_ptr<mllp::Relay> relay = newRelay_();
  relay->Start();
  while (std::optional<platform::ChangeRequest> request = r.Receive()) {
    switch (request->cmd) {
      case platform::kControlInterrogate:
        changes.Send(request->currentStatus);
        break;
      case platform::kControlStop:
      case platform::kControlShutdown:
        changes.Send(StatusOf(platform::kServiceStopPending));
        // Nobody waits for the relay's stop: the process ends once the runner returns.
        std::thread([relay] { relay->Stop(); }).detach();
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

RunResult runService(const std::string& name, bool isDebug, const ServiceRunner& runner) {
  auto [elog, err] = runner.openEventLog(name);
  if (err) {
    return RunResult::kDone;
  }
  (void)elog->Info(kEventId, "starting " + name + " service");
  // A fatal exit inside the relay ends the process before the runner returns: say why here too.
  mllp::SetFatalExitReport([&elog, &name](std::string_view message) {
    (void)elog->Error(kEventId, name + " service failed: " + std::string(message));
  });
  KsMllpSrv handler(runner.newRelay, *elog);
  if (isDebug) {
    err = runner.runInConsole(name, handler);
  } else {
    platform::DispatchOutcome outcome = runner.dispatch(name, handler);
    if (outcome.notStartedByManager) {
      return RunResult::kNotAService;
    }
    err = outcome.err;
  }
  mllp::SetFatalExitReport(nullptr);
  if (err) {
    (void)elog->Error(kEventId, name + " service failed: " + err.Text());
  } else {
    (void)elog->Info(kEventId, name + " service stopped");
  }
  return RunResult::kDone;
}

}  // namespace ks_hl7socket
