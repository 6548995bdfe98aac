#include "platform/console.h"

#include <windows.h>

#include <mutex>

#include "platform/windows/svctext.h"

namespace platform {
namespace {

std::mutex& CallbackLock() {
  static std::mutex lock;
  return lock;
}

std::function<void()>& Callback() {
  static std::function<void()> callback;
  return callback;
}

// The system calls this on a thread of its own for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> hold(CallbackLock());
    callback = Callback();
  }
  if (callback) {
    callback();
  }
  // After a close, logoff or shutdown event the system ends the process as soon as this returns
  // (or after its own timeout of a few seconds): hold on, so that the run started by the stop
  // request can end and the process exit by itself, with its last event written.
  if (callback && (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)) {
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

errs::Error OnConsoleSignal(std::function<void()> onSignal) {
  static const errs::Error installed =
      SetConsoleCtrlHandler(OnConsoleEvent, TRUE) ? errs::Error() : svcwin::LastError();
  if (installed) {
    return installed;
  }
  std::lock_guard<std::mutex> hold(CallbackLock());
  Callback() = std::move(onSignal);
  return errs::Error();
}

}  // namespace platform
