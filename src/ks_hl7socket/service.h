// The service body and its runner: the states reported to the service manager, the relay started
// and stopped on request, and the events written to the event log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/errs/errors.h"
#include "mllp/service.h"
#include "platform/console.h"
#include "platform/eventlog.h"
#include "platform/service.h"

namespace ks_hl7socket {

inline constexpr char kServiceName[] = "ks_hl7socket";
inline constexpr uint32_t kEventId = 1;

// Makes the relay to run; what it has to tell before the relay's log exists goes to `elog` too.
using RelayFactory = std::function<std::shared_ptr<mllp::Relay>(platform::EventLog& elog)>;

// The service handler. `elog` must outlive every Execute.
class KsMllpSrv : public platform::ServiceHandler {
 public:
  KsMllpSrv(RelayFactory newRelay, platform::EventLog& elog) : newRelay_(std::move(newRelay)), elog_(elog) {}

  // Reports start pending, starts the relay and reports running once its ports take connections,
  // then serves control requests until a stop or shutdown, which closes the relay's ports before
  // "stopped" is reported; always answers (false, 0).
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, platform::ChangeRequests& r,
                                    platform::StatusReports& changes) override;

 private:
  const RelayFactory newRelay_;
  platform::EventLog& elog_;
};

// The relay as the service and `debug` run it. Its files are made private first. The process-wide
// settings store (whose first load reads conninfo.json and ends the process when it cannot) and the
// pool are made here, before the relay starts, and by nothing else: the commands never need them.
std::shared_ptr<mllp::Relay> NewRelayProcess(platform::EventLog& elog);

// Run by the service (not `debug`) before its relay starts: gives the service the recovery actions
// that `install` sets when it has none, whatever installed it.
void KeepRecoveryActions(const std::string& name, platform::EventLog& elog);

// The platform calls the runner uses; the defaults are the real ones.
struct ServiceRunner {
  std::function<errs::Result<std::unique_ptr<platform::EventLog>>(const std::string&)> openEventLog =
      platform::OpenEventLog;
  std::function<platform::DispatchOutcome(const std::string&, platform::ServiceHandler&)> dispatch =
      platform::RunServiceDispatcher;
  std::function<errs::Error(const std::string&, platform::ServiceHandler&)> runInConsole =
      [](const std::string& name, platform::ServiceHandler& handler) {
        return platform::RunInConsole(name, handler, platform::OnConsoleSignal);
      };
  RelayFactory newRelay = NewRelayProcess;
  std::function<void(const std::string& name, platform::EventLog& elog)> keepRecoveryActions = KeepRecoveryActions;
};

enum class RunResult {
  kDone,
  // The service manager did not start this process, although the session looked like a service's.
  kNotAService,
};

// Opens the event source `name`, runs the service body under the dispatcher or, for isDebug, in
// the console, and writes how the run ended to the event log.
RunResult runService(const std::string& name, bool isDebug, const ServiceRunner& runner = {});

}  // namespace ks_hl7socket
