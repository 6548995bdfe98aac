#include "platform/service.h"

#include <windows.h>
// tlhelp32.h needs the types of windows.h first.
#include <tlhelp32.h>

#include <cwctype>
#include <mutex>
#include <thread>

#include "platform/windows/svctext.h"

namespace platform {
namespace {

class Snapshot {
 public:
  Snapshot() : handle_(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)) {}
  ~Snapshot() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The executable name of this process's parent, or "" when the parent is gone or unknown.
errs::Result<std::wstring> ParentName() {
  Snapshot snapshot;
  if (snapshot.get() == INVALID_HANDLE_VALUE) {
    return {L"", svcwin::LastError()};
  }
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::wstring parentName;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  // Two walks: the parent may come before this process in the list.
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
    }
  }
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); parent != 0 && more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == parent) {
      parentName = entry.szExeFile;
    }
  }
  return {parentName, errs::Error()};
}

bool SameNameIgnoringCase(std::wstring a, std::wstring b) {
  for (auto* s : {&a, &b}) {
    for (wchar_t& c : *s) {
      c = static_cast<wchar_t>(std::towlower(c));
    }
  }
  return a == b;
}

// One service per process: the dispatcher's callbacks find the run through this.
struct Dispatch {
  std::wstring name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  ChangeRequests requests;
  StatusReports reports;
  std::mutex lock;
  ServiceStatus last;  // guarded by lock
  errs::Error err;
};

Dispatch* current = nullptr;

void SetStatus(Dispatch& d, const ServiceStatus& s) {
  {
    std::lock_guard<std::mutex> hold(d.lock);
    d.last = s;
  }
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = s.state;
  status.dwControlsAccepted = s.accepts;
  status.dwWin32ExitCode = s.win32ExitCode;
  status.dwServiceSpecificExitCode = s.serviceSpecificExitCode;
  status.dwCheckPoint = s.checkPoint;
  status.dwWaitHint = s.waitHint;
  SetServiceStatus(d.statusHandle, &status);
}

// Runs on the dispatcher's thread; it waits until the service body takes the request.
DWORD WINAPI OnControl(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  ChangeRequest request;
  request.cmd = control;
  request.eventType = eventType;
  request.eventData = reinterpret_cast<uintptr_t>(eventData);
  request.context = reinterpret_cast<uintptr_t>(context);
  {
    std::lock_guard<std::mutex> hold(d->lock);
    request.currentStatus = d->last;
  }
  // Once the service has stopped the queue is closed and nobody takes requests.
  return d->requests.Send(request) ? NO_ERROR : ERROR_SERVICE_NOT_ACTIVE;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Dispatch* d = current;
  d->statusHandle = RegisterServiceCtrlHandlerExW(d->name.c_str(), OnControl, d);
  if (d->statusHandle == nullptr) {
    d->err = svcwin::LastError();
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) {
    args.push_back(svcwin::Utf8(argv[i]));
  }
  std::thread reporter([d] {
    while (std::optional<ServiceStatus> status = d->reports.Receive()) {
      SetStatus(*d, *status);
    }
  });
  auto [ssec, code] = d->handler->Execute(args, d->requests, d->reports);
  d->requests.Close();
  d->reports.Close();
  reporter.join();
  // The manager must hear "stopped" last, with the body's exit code, even from a body that
  // returned without saying so.
  if (d->last.state != kServiceStopped || code != 0) {
    ServiceStatus stopped;
    stopped.state = kServiceStopped;
    stopped.win32ExitCode = ssec ? ERROR_SERVICE_SPECIFIC_ERROR : code;
    stopped.serviceSpecificExitCode = ssec ? code : 0;
    SetStatus(*d, stopped);
  }
}

}  // namespace

// A service runs in the manager's invisible window station, under services.exe. Token groups and
// session ids would say the same under Wine for a service as for a console program, so they are
// not asked.
errs::Result<bool> IsInteractiveSession() {
  HWINSTA station = GetProcessWindowStation();
  if (station == nullptr) {
    return {false, svcwin::LastError()};
  }
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    return {false, svcwin::LastError()};
  }
  if ((flags.dwFlags & WSF_VISIBLE) == 0) {
    return {false, errs::Error()};
  }
  auto [parent, err] = ParentName();
  if (err) {
    return {false, err};
  }
  return {!SameNameIgnoringCase(parent, L"services.exe"), errs::Error()};
}

DispatchOutcome RunServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  // The manager's thread in this process may still deliver a control (to OnControl, which finds
  // the queue closed) after the dispatcher has returned: the run's state is never freed.
  static Dispatch& d = *new Dispatch;
  d.name = svcwin::Wide(name);
  d.handler = &handler;
  current = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), ServiceMain}, {nullptr, nullptr}};
  DispatchOutcome outcome;
  if (!StartServiceCtrlDispatcherW(table)) {
    const DWORD code = GetLastError();
    outcome.err = svcwin::ErrorFromCode(code);
    outcome.notStartedByManager = code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  } else {
    outcome.err = d.err;
  }
  d.handler = nullptr;
  current = nullptr;
  return outcome;
}

}  // namespace platform
