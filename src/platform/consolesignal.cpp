/*
 * Keeps one process-wide stop callback: OnConsoleSignal replaces it, and RunCallback runs it for
 * the platform's handlers.
 */
#include "platform/consolesignal.h"

#include <functional>
#include <mutex>
#include <utility>

#include "platform/console.h"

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

}  // namespace

bool consolesignal::RunCallback() {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> hold(CallbackLock());
    // Copied so that it runs unlocked; a callback may then call OnConsoleSignal itself without
    // deadlock.
    callback = Callback();
  }
  if (!callback) {
    return false;
  }
  callback();
  return true;
}

errs::Error OnConsoleSignal(std::function<void()> onSignal) {
  // Runs on the first call only; a failure is kept and returned again later.
  static const errs::Error installed = consolesignal::InstallHandlers();
  if (installed) {
    return installed;
  }
  std::lock_guard<std::mutex> hold(CallbackLock());
  Callback() = std::move(onSignal);
  return errs::Error();
}

}  // namespace platform
