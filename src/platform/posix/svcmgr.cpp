/*
 * Offers no service control on this platform: connecting yields a null manager and the error from
 * ServiceControlSupported, whatever access was requested.
 */
#include "platform/svcmgr.h"

namespace platform {

errs::Error ServiceControlSupported() {
  return errs::Error::New(
      "on this system the service is installed and controlled by the system's service manager: install "
      "packaging/ks_hl7socket.service as a systemd unit and use systemctl");
}

errs::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager(ManagerAccess) { return {nullptr, ServiceControlSupported()}; }

}  // namespace platform
