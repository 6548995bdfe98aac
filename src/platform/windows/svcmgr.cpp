#include "platform/svcmgr.h"

#include <windows.h>

#include <vector>

#include "platform/windows/svctext.h"

namespace platform {
namespace {

ServiceStatus FromWindows(const SERVICE_STATUS& s) {
  ServiceStatus out;
  out.state = s.dwCurrentState;
  out.accepts = s.dwControlsAccepted;
  out.checkPoint = s.dwCheckPoint;
  out.waitHint = s.dwWaitHint;
  out.win32ExitCode = s.dwWin32ExitCode;
  out.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
  return out;
}

// The command line the manager runs: a path with blanks must be quoted to stay one argument.
std::string CommandLineFor(const std::string& path) {
  if (path.find_first_of(" \t") == std::string::npos) {
    return path;
  }
  return "\"" + path + "\"";
}

class WindowsService : public Service {
 public:
  explicit WindowsService(SC_HANDLE handle) : handle_(handle) {}
  ~WindowsService() override { CloseServiceHandle(handle_); }
  WindowsService(const WindowsService&) = delete;
  WindowsService& operator=(const WindowsService&) = delete;

  errs::Result<ServiceStatus> Query() override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(handle_, &status)) {
      return {ServiceStatus{}, svcwin::LastError()};
    }
    return {FromWindows(status), errs::Error()};
  }

  errs::Result<ServiceStatus> Control(uint32_t code) override {
    SERVICE_STATUS status{};
    if (!ControlService(handle_, code, &status)) {
      return {ServiceStatus{}, svcwin::LastError()};
    }
    return {FromWindows(status), errs::Error()};
  }

  errs::Error Start() override { return StartServiceW(handle_, 0, nullptr) ? errs::Error() : svcwin::LastError(); }

  errs::Error Delete() override { return DeleteService(handle_) ? errs::Error() : svcwin::LastError(); }

  errs::Error SetFailureActions(const FailureActions& actions) override {
    std::vector<SC_ACTION> steps;
    for (std::chrono::seconds delay : actions.restartAfter) {
      steps.push_back(SC_ACTION{SC_ACTION_RESTART, static_cast<DWORD>(delay.count() * 1000)});
    }
    SERVICE_FAILURE_ACTIONSW config{};
    config.dwResetPeriod = static_cast<DWORD>(actions.resetAfter.count());
    config.cActions = static_cast<DWORD>(steps.size());
    config.lpsaActions = steps.data();
    if (!ChangeServiceConfig2W(handle_, SERVICE_CONFIG_FAILURE_ACTIONS, &config)) {
      return svcwin::LastError();
    }
    return errs::Error();
  }

 private:
  SC_HANDLE handle_;
};

class WindowsServiceManager : public ServiceManager {
 public:
  explicit WindowsServiceManager(SC_HANDLE handle) : handle_(handle) {}
  ~WindowsServiceManager() override { CloseServiceHandle(handle_); }
  WindowsServiceManager(const WindowsServiceManager&) = delete;
  WindowsServiceManager& operator=(const WindowsServiceManager&) = delete;

  errs::Result<std::unique_ptr<Service>> Open(const std::string& name) override {
    return wrap(OpenServiceW(handle_, svcwin::Wide(name).c_str(), SERVICE_ALL_ACCESS));
  }

  errs::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) override {
    std::wstring name = svcwin::Wide(config.name);
    std::wstring display = svcwin::Wide(config.displayName);
    std::wstring binary = svcwin::Wide(CommandLineFor(config.binaryPath));
    return wrap(CreateServiceW(handle_, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, config.serviceType,
                               config.startType, config.errorControl, binary.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr));
  }

 private:
  static errs::Result<std::unique_ptr<Service>> wrap(SC_HANDLE handle) {
    if (handle == nullptr) {
      return {nullptr, svcwin::LastError()};
    }
    return {std::make_unique<WindowsService>(handle), errs::Error()};
  }

  SC_HANDLE handle_;
};

}  // namespace

errs::Error ServiceControlSupported() { return errs::Error(); }

errs::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  SC_HANDLE handle = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (handle == nullptr) {
    return {nullptr, svcwin::LastError()};
  }
  return {std::make_unique<WindowsServiceManager>(handle), errs::Error()};
}

}  // namespace platform
