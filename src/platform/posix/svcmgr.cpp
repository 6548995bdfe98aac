#include "platform/svcmgr.h"

namespace platform {

errs::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  return {nullptr, errs::Error::New("service management is not available on this system: install "
                                    "packaging/ks_hl7socket.service as a systemd unit and use systemctl")};
}

}  // namespace platform
