#include <memory>
#include <mutex>
#include <thread>

#include "platform/service.h"

namespace platform {
namespace {

// Shared with the signal callback, which may still run after the console run has ended.
struct ConsoleRun {
  ChangeRequests requests;
  StatusReports reports;
  std::mutex lock;
  ServiceStatus last;
};

}  // namespace

errs::Error RunInConsole(const std::string& name, ServiceHandler& handler, const SignalWatch& watch,
                         const std::function<void(const ServiceStatus&)>& onStatus) {
  auto run = std::make_shared<ConsoleRun>();
  errs::Error err = watch([run] {
    ChangeRequest stop;
    stop.cmd = kControlStop;
    {
      std::lock_guard<std::mutex> hold(run->lock);
      stop.currentStatus = run->last;
    }
    run->requests.Send(stop);
  });
  if (err) {
    return err;
  }
  std::thread statusTaker([run, onStatus] {
    while (std::optional<ServiceStatus> status = run->reports.Receive()) {
      {
        std::lock_guard<std::mutex> hold(run->lock);
        run->last = *status;
      }
      if (onStatus) {
        onStatus(*status);
      }
    }
  });
  auto [ssec, errno_] = handler.Execute({name}, run->requests, run->reports);
  // The run is over: a signal that can no longer be unhooked can only find nothing to stop.
  (void)watch(nullptr);
  run->requests.Close();
  run->reports.Close();
  statusTaker.join();
  if (errno_ != 0) {
    return errs::Error::New("service exited with code " + std::to_string(errno_) + (ssec ? " (service-specific)" : ""));
  }
  return errs::Error();
}

}  // namespace platform
