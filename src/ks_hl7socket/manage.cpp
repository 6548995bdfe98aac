#include "ks_hl7socket/manage.h"

namespace ks_hl7socket {

errs::Error startService(const std::string& name, const ServiceSystem& sys) {
  auto [manager, connectErr] = sys.connect();
  if (connectErr) {
    return connectErr;
  }
  auto [service, openErr] = manager->Open(name);
  if (openErr) {
    return errs::Error::New("could not access service: " + openErr.Text());
  }
  if (errs::Error err = service->Start()) {
    return errs::Error::New("could not start service: " + err.Text());
  }
  return errs::Error();
}

errs::Error controlService(const std::string& name, uint32_t c, uint32_t to, const ServiceSystem& sys) {
  auto [manager, connectErr] = sys.connect();
  if (connectErr) {
    return connectErr;
  }
  auto [service, openErr] = manager->Open(name);
  if (openErr) {
    return errs::Error::New("could not access service: " + openErr.Text());
  }
  auto [status, controlErr] = service->Control(c);
  if (controlErr) {
    return errs::Error::New("could not send control=" + std::to_string(c) + ": " + controlErr.Text());
  }
  const auto deadline = sys.now() + sys.waitAtMost;
  while (status.state != to) {
    if (deadline < sys.now()) {
      return errs::Error::New("timeout waiting for service to go to state=" + std::to_string(to));
    }
    sys.sleep(sys.pollEvery);
    errs::Error queryErr;
    std::tie(status, queryErr) = service->Query();
    if (queryErr) {
      return errs::Error::New("could not retrieve service status: " + queryErr.Text());
    }
  }
  return errs::Error();
}

}  // namespace ks_hl7socket
