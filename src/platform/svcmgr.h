// The client side of the platform's service manager: create, delete, start, query and control a
// service. Handles close when their objects are destroyed, so every way out of an operation
// releases them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cloud/errs/errors.h"
#include "platform/service.h"

namespace platform {

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string binaryPath;     // quoted for the command line here when it holds blanks
  uint32_t startType = 2;     // automatic
  uint32_t serviceType = 16;  // own process
  uint32_t errorControl = 0;  // ignore
};

// What the service manager does when the service's process ends without reporting stopped: restart
// it after each delay in turn (the last one for every later failure), and count failures afresh
// once the service has run for `resetAfter` without one.
struct FailureActions {
  std::vector<std::chrono::seconds> restartAfter;
  std::chrono::seconds resetAfter{0};
  // Read back only: actions of other kinds (take no action, reboot, run a program), which this
  // program never sets. An administrator's choice all the same.
  size_t otherActions = 0;
};

// What a caller means to do with a service handle. Each handle asks the manager for just that, so
// that reading a service's state works from an unelevated prompt and nothing holds more than its
// command needs.
enum ServiceRight : uint32_t {
  kRightQueryStatus = 1u << 0,
  kRightStart = 1u << 1,
  kRightStop = 1u << 2,
  kRightPauseContinue = 1u << 3,
  kRightInterrogate = 1u << 4,
  kRightUserControl = 1u << 5,  // control codes 128 to 255
  kRightDelete = 1u << 6,
  kRightQueryConfig = 1u << 7,
  kRightChangeConfig = 1u << 8,
};

// The right that sending control `code` needs.
inline uint32_t RightToSend(uint32_t code) {
  switch (code) {
    case kControlStop:
      return kRightStop;
    case kControlPause:
    case kControlContinue:
      return kRightPauseContinue;
    case kControlInterrogate:
      return kRightInterrogate;
    default:
      return kRightUserControl;
  }
}

// What a connection to the manager is for: opening services, or also creating one.
enum class ManagerAccess { kOpen, kCreate };

// An open service handle.
class Service {
 public:
  virtual ~Service() = default;
  virtual errs::Result<ServiceStatus> Query() = 0;
  // Sends the control code and answers the status the service reported back.
  virtual errs::Result<ServiceStatus> Control(uint32_t code) = 0;
  virtual errs::Error Start() = 0;
  virtual errs::Error Delete() = 0;
  virtual errs::Result<FailureActions> QueryFailureActions() = 0;
  virtual errs::Error SetFailureActions(const FailureActions& actions) = 0;
};

// A connection to the local service manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // `rights`: the ServiceRight values the handle will be used for.
  virtual errs::Result<std::unique_ptr<Service>> Open(const std::string& name, uint32_t rights) = 0;
  // The new service's handle may query, configure and delete it. Needs ManagerAccess::kCreate.
  virtual errs::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) = 0;
};

errs::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager(ManagerAccess access);

// Success where the program installs and controls its service itself; elsewhere why not (the
// system's own service manager does that there).
errs::Error ServiceControlSupported();

}  // namespace platform
