/*
 * Wraps the Windows service control manager behind the platform's service interfaces.
 * ConnectServiceManager opens the manager, the manager object opens or creates services, and the
 * resulting service objects query, control, start, delete and configure them. Requested rights are
 * turned into Windows access masks when a handle is opened, so what a service object may do is
 * settled at that point. Failed system calls are reported by reading the thread's last error
 * straight away, before another call can replace it.
 */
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
  // For example, C:\My App\svc.exe comes back inside double quotes, while C:\svc.exe comes back
  // unchanged.
  if (path.find_first_of(" \t") == std::string::npos) {
    return path;
  }
  return "\"" + path + "\"";
}

// The Windows access mask for the rights a caller asked for.
DWORD AccessFor(uint32_t rights) {
  struct Pair {
    uint32_t right;
    DWORD access;
  };
  static constexpr Pair kPairs[] = {
      {kRightQueryStatus, SERVICE_QUERY_STATUS},   {kRightStart, SERVICE_START},
      {kRightStop, SERVICE_STOP},                  {kRightPauseContinue, SERVICE_PAUSE_CONTINUE},
      {kRightInterrogate, SERVICE_INTERROGATE},    {kRightUserControl, SERVICE_USER_DEFINED_CONTROL},
      {kRightDelete, DELETE},                      {kRightQueryConfig, SERVICE_QUERY_CONFIG},
      {kRightChangeConfig, SERVICE_CHANGE_CONFIG},
  };
  // Starts from no access and adds one Windows bit per matching right. kRightQueryStatus |
  // kRightStart gives SERVICE_QUERY_STATUS | SERVICE_START; a bit with no pair in the table is
  // ignored.
  DWORD access = 0;
  for (const Pair& p : kPairs) {
    if ((rights & p.right) != 0) {
      access |= p.access;
    }
  }
  return access;
}

// Owns one open service handle and closes it on destruction, hence no copying. The handle must not
// be null, which wrap checks before constructing one. A call that needs a right the handle was not
// opened with fails with the system's access error.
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

  // The returned status comes with the answer to the control, so after a stop request it may still
  // show a pending state; Query gives the later ones.
  errs::Result<ServiceStatus> Control(uint32_t code) override {
    SERVICE_STATUS status{};
    if (!ControlService(handle_, code, &status)) {
      return {ServiceStatus{}, svcwin::LastError()};
    }
    return {FromWindows(status), errs::Error()};
  }

  // Success means that the start was accepted, not that the service is already running; follow it
  // with Query.
  errs::Error Start() override { return StartServiceW(handle_, 0, nullptr) ? errs::Error() : svcwin::LastError(); }

  // Windows only marks the service for deletion here. It disappears once it has stopped and the
  // open handles to it, this one included, are closed.
  errs::Error Delete() override { return DeleteService(handle_) ? errs::Error() : svcwin::LastError(); }

  errs::Result<FailureActions> QueryFailureActions() override {
    DWORD needed = 0;
    // The first call passes no buffer and is expected to fail; it is made to learn the size, which
    // includes the action array behind the structure.
    QueryServiceConfig2W(handle_, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return {FailureActions{}, svcwin::LastError()};
    }
    std::vector<unsigned char> buffer(needed);
    if (!QueryServiceConfig2W(handle_, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(), needed, &needed)) {
      return {FailureActions{}, svcwin::LastError()};
    }
    // lpsaActions points into this same buffer, so the buffer has to live until the loop is done.
    const auto* config = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    FailureActions actions;
    actions.resetAfter = std::chrono::seconds(config->dwResetPeriod);
    for (DWORD i = 0; i < config->cActions; ++i) {
      if (config->lpsaActions[i].Type == SC_ACTION_RESTART) {
        // Windows stores milliseconds and the cast drops the remainder: a delay of 1500 becomes 1
        // second.
        actions.restartAfter.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::milliseconds(config->lpsaActions[i].Delay)));
      } else {
        ++actions.otherActions;
      }
    }
    return {actions, errs::Error()};
  }

  errs::Error SetFailureActions(const FailureActions& actions) override {
    std::vector<SC_ACTION> steps;
    for (std::chrono::seconds delay : actions.restartAfter) {
      // Back to milliseconds: a delay of 5 seconds is written as 5000. Only restart steps are
      // written, since otherActions is a mere count and cannot be turned back into actions.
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

  errs::Result<std::unique_ptr<Service>> Open(const std::string& name, uint32_t rights) override {
    return wrap(OpenServiceW(handle_, svcwin::Wide(name).c_str(), AccessFor(rights)));
  }

  errs::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) override {
    std::wstring name = svcwin::Wide(config.name);
    std::wstring display = svcwin::Wide(config.displayName);
    std::wstring binary = svcwin::Wide(CommandLineFor(config.binaryPath));
    // The service object returned by Create can query, configure and delete, but not start or
    // stop; for those, Open it with the matching rights.
    const DWORD access = AccessFor(kRightQueryStatus | kRightQueryConfig | kRightChangeConfig | kRightDelete);
    return wrap(CreateServiceW(handle_, name.c_str(), display.c_str(), access, config.serviceType,
                               config.startType, config.errorControl, binary.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr));
  }

 private:
  // Takes ownership of a handle fresh from the system. Call it directly on the API's result,
  // because for a null handle it reads the last error.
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

errs::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager(ManagerAccess access) {
  // Opening a service needs only the right to connect; everyone has that, so commands that only
  // read a service's state work unelevated.
  const DWORD rights = access == ManagerAccess::kCreate ? SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE : SC_MANAGER_CONNECT;
  // The two nulls select the local computer and its active service database.
  SC_HANDLE handle = OpenSCManagerW(nullptr, nullptr, rights);
  if (handle == nullptr) {
    return {nullptr, svcwin::LastError()};
  }
  return {std::make_unique<WindowsServiceManager>(handle), errs::Error()};
}

}  // namespace platform
