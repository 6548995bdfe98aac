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

using RelayFactory = std::function<std::shared_ptr<mllp::Relay>()>;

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
  RelayFactory newRelay = [] { return std::shared_ptr<mllp::Relay>(mllp::NewMllpService()); };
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
