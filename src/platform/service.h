// The service side of the platform's service manager: whether this process was started as a
// service, the dispatcher that connects a service body to the manager, and a console runner that
// stands in for the manager when the service body runs by hand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/errs/errors.h"

namespace platform {

// Service states.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServicePaused = 7;

// Control codes.
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlPause = 2;
constexpr uint32_t kControlContinue = 3;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlShutdown = 5;

// Accepted-controls bits.
constexpr uint32_t kAcceptStop = 1;
constexpr uint32_t kAcceptShutdown = 4;

struct ServiceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t processId = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t eventType = 0;
  uintptr_t eventData = 0;
  ServiceStatus currentStatus;  // the last status reported
  uintptr_t context = 0;
};

// A queue without buffer: Send waits until a receiver has taken the item. Close wakes every
// waiter; after it, Send answers false and Receive answers nothing.
template <class T>
class HandoffQueue {
 public:
  bool Send(T item) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return closed_ || !slot_; });
    if (closed_) {
      return false;
    }
    slot_ = std::move(item);
    const uint64_t ticket = ++sent_;
    changed_.notify_all();
    changed_.wait(hold, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) {
      return true;
    }
    slot_.reset();
    return false;
  }

  std::optional<T> Receive() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return closed_ || slot_.has_value(); });
    if (closed_) {
      return std::nullopt;
    }
    std::optional<T> item = std::move(slot_);
    slot_.reset();
    ++taken_;
    changed_.notify_all();
    return item;
  }

  void Close() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  // Tickets let a sender tell its own item's hand-over from a later sender's.
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

using ChangeRequests = HandoffQueue<ChangeRequest>;
using StatusReports = HandoffQueue<ServiceStatus>;

// A service body. Execute takes control requests from `r` and reports every state on `changes`;
// it answers whether the second number is a service-specific exit code, and that number.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, ChangeRequests& r,
                                            StatusReports& changes) = 0;
};

// Whether the process runs in an interactive session rather than as a service.
errs::Result<bool> IsInteractiveSession();

struct DispatchOutcome {
  errs::Error err;
  // The manager refused the connection because it did not start this process: the session test
  // was wrong, and the process should behave as an interactive one.
  bool notStartedByManager = false;
};

// Connects the process to the service manager as `name` and runs `handler` until it returns.
DispatchOutcome RunServiceDispatcher(const std::string& name, ServiceHandler& handler);

// Registers the one callback for console stop signals (an empty one drops it); see console.h.
using SignalWatch = std::function<errs::Error(std::function<void()>)>;

// Runs `handler` in the console with `name` as its only argument: every signal the watch reports
// becomes a stop request carrying the last reported status, and `onStatus` (if set) sees every
// report. A non-zero exit code from Execute is returned as an error.
errs::Error RunInConsole(const std::string& name, ServiceHandler& handler, const SignalWatch& watch,
                         const std::function<void(const ServiceStatus&)>& onStatus = {});

}  // namespace platform
