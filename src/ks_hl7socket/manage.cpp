/*
 * Opens a named service through the ServiceSystem hooks, then either starts it or sends it a
 * control and polls until the wanted state shows. Both operations go through one opening helper,
 * which asks for just the rights it is given. Clock and sleep come from the same hooks, so a wait
 * can run on simulated time.
 */
#include "ks_hl7socket/manage.h"

#include <memory>
#include <tuple>
#include <utility>

namespace ks_hl7socket {

namespace {

// The manager's handle stays open as long as the service's (members end in reverse order).
struct OpenedService {
  std::unique_ptr<platform::ServiceManager> manager;
  std::unique_ptr<platform::Service> service;
};

errs::Result<OpenedService> openService(const std::string& name, uint32_t rights, const ServiceSystem& sys) {
  auto [manager, connectErr] = sys.connect(platform::ManagerAccess::kOpen);
  if (connectErr) {
    // A connection error is passed on as it came; only a failed open gets a prefix.
    return {OpenedService{}, connectErr};
  }
  auto [service, openErr] = manager->Open(name, rights);
  if (openErr) {
    return {OpenedService{}, errs::Error::New("could not access service: " + openErr.Text())};
  }
  return {OpenedService{std::move(manager), std::move(service)}, errs::Error()};
}

}  // namespace

errs::Error startService(const std::string& name, const ServiceSystem& sys) {
  auto [opened, openErr] = openService(name, platform::kRightStart, sys);
  if (openErr) {
    return openErr;
  }
  if (errs::Error err = opened.service->Start()) {
    return errs::Error::New("could not start service: " + err.Text());
  }
  return errs::Error();
}

errs::Error controlService(const std::string& name, uint32_t c, uint32_t to, const ServiceSystem& sys) {
  // The wait below queries through this same handle, so it needs the status right as well as the
  // right to send `c`.
  auto [opened, openErr] = openService(name, platform::RightToSend(c) | platform::kRightQueryStatus, sys);
  if (openErr) {
    return openErr;
  }
  auto [status, controlErr] = opened.service->Control(c);
  if (controlErr) {
    return errs::Error::New("could not send control=" + std::to_string(c) + ": " + controlErr.Text());
  }
  auto [last, queryErr] = waitForState(*opened.service, status, to, sys);
  if (queryErr) {
    return errs::Error::New("could not retrieve service status: " + queryErr.Text());
  }
  // Running out of time is not an error to waitForState, so only the state tells a timeout from
  // success.
  if (last.state != to) {
    return errs::Error::New("timeout waiting for service to go to state=" + std::to_string(to));
  }
  return errs::Error();
}

errs::Result<platform::ServiceStatus> waitForState(platform::Service& service, platform::ServiceStatus status,
                                                   uint32_t to, const ServiceSystem& sys) {
  const auto deadline = sys.now() + sys.waitAtMost;
  while (status.state != to) {
    // With 300 ms polls and a 10 s limit, the checks from 0 to 9900 ms pass; the 34th sleep ends
    // at 10200 ms, and its query can still succeed.
    if (deadline < sys.now()) {
      return {status, errs::Error()};
    }
    sys.sleep(sys.pollEvery);
    errs::Error queryErr;
    std::tie(status, queryErr) = service.Query();
    if (queryErr) {
      return {status, queryErr};
    }
  }
  return {status, errs::Error()};
}

}  // namespace ks_hl7socket
