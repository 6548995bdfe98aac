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
};

// An open service handle.
class Service {
 public:
  virtual ~Service() = default;
  virtual errs::Result<ServiceStatus> Query() = 0;
  // Sends the control code and answers the status the service reported back.
  virtual errs::Result<ServiceStatus> Control(uint32_t code) = 0;
  virtual errs::Error Start() = 0;
  virtual errs::Error Delete() = 0;
  virtual errs::Error SetFailureActions(const FailureActions& actions) = 0;
};

// A connection to the local service manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual errs::Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;
  virtual errs::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) = 0;
};

errs::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager();

// Success where the program installs and controls its service itself; elsewhere why not (the
// system's own service manager does that there).
errs::Error ServiceControlSupported();

}  // namespace platform
