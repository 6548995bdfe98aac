#include "platform/consolesignal.h"

#include <windows.h>

#include "platform/windows/svctext.h"

namespace platform {
namespace {

// The system calls this on a thread of its own for each console event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  const bool called = consolesignal::RunCallback();
  // After a close, logoff or shutdown event the system ends the process as soon as this returns
  // (or after its own timeout of a few seconds): hold on, so that the run started by the stop
  // request can end and the process exit by itself, with its last event written.
  if (called && (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)) {
    Sleep(INFINITE);
  }
  return TRUE;
}

}  // namespace

errs::Error consolesignal::InstallHandlers() {
  return SetConsoleCtrlHandler(OnConsoleEvent, TRUE) ? errs::Error() : svcwin::LastError();
}

}  // namespace platform
