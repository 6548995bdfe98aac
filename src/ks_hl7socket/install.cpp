/*
 * Installs the relay as a service, removes it again, and gives an existing service recovery
 * actions if it has none. Everything that touches the system goes through the ServiceSystem passed
 * in: connecting to the service manager, registering the event source, telling the user. Each
 * operation stops at the first step it cannot do without and returns that error. Installing
 * creates the service before its event source, and removing deletes them in the same order.
 */
#include "ks_hl7socket/install.h"

#include <filesystem>
#include <system_error>
#include <tuple>

#include "cloud/errs/errors.h"
#include "ks_hl7socket/manage.h"
#include "platform/service.h"

namespace ks_hl7socket {
namespace {

// The Windows event log takes its message texts from a file registered for the source.
// EventCreate.exe comes with Windows and carries generic ones, so the relay needs no message file
// of its own.
constexpr char kEventMessageFile[] = "%SystemRoot%\\System32\\EventCreate.exe";
// A bit mask: 1 for error, 2 for warning and 4 for information add up to 7.
constexpr uint32_t kEventTypes = 7;  // error, warning, information

// A crashed relay comes back by itself: soon, then with growing pauses, so a relay that fails at
// once (a port taken) does not spin; a day without failure starts the count afresh.
platform::FailureActions restartOnFailure() {
  using std::chrono::seconds;
  // One pause each for the first, second and third failure; the last value is the failure-free
  // time, 86400 s, after which counting starts again.
  return platform::FailureActions{{seconds(5), seconds(30), seconds(60)}, seconds(24 * 3600)};
}

enum class Kind { kFile, kDirectory, kFailed };

// What lives at `path`; for kFailed, `err` says why it cannot be used.
Kind inspect(const std::filesystem::path& path, errs::Error& err) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(status)) {
    err = errs::Error::New(errs::PathText(path) + " is directory");
    return Kind::kDirectory;
  }
  // Whatever exists and is not a directory counts as a file; whether it can be run is not looked
  // at.
  if (std::filesystem::exists(status)) {
    return Kind::kFile;
  }
  // status() may describe a missing path by its result alone and leave ec clear. The message below
  // would then end in the text for success, so the usual code is filled in.
  if (!ec) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  err = errs::Error::New("stat " + errs::PathText(path) + ": " + ec.message());
  return Kind::kFailed;
}

// Whether a "." follows the last path separator.
bool hasExtension(const std::filesystem::path& path) {
  // The separator matters for dots in directory names: in "C:\v1.2\relay" the last dot is at 5 and
  // the last separator at 7, so there is no extension. Both slashes count.
  const std::string text = errs::PathText(path);
  const size_t dot = text.rfind('.');
  const size_t sep = text.find_last_of("\\/");
  return dot != std::string::npos && (sep == std::string::npos || dot > sep);
}

}  // namespace

// Finds the program's file and returns its absolute path, since a service is not started from the
// directory the installer ran in. A name without an extension is tried again with ".exe". If
// neither is a file, the error is about the name as given, unless the ".exe" name is a directory,
// which is then reported instead.
errs::Result<std::string> exePath(const std::filesystem::path& program) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(program, ec);
  if (ec) {
    return {"", errs::Error::New(ec.message())};
  }
  errs::Error pending;
  if (inspect(p, pending) == Kind::kFile) {
    return {errs::PathText(p), errs::Error()};
  }
  if (!hasExtension(p)) {
    std::filesystem::path withExe = p;
    withExe += ".exe";
    errs::Error second;
    Kind kind = inspect(withExe, second);
    if (kind == Kind::kFile) {
      return {errs::PathText(withExe), errs::Error()};
    }
    if (kind == Kind::kDirectory) {
      pending = second;
    }
  }
  return {"", pending};
}

errs::Error installService(const std::string& name, const std::string& desc, const ServiceSystem& sys) {
  auto [exe, err] = exePath(sys.program);
  if (err) {
    return err;
  }
  auto [manager, connectErr] = sys.connect(platform::ManagerAccess::kCreate);
  if (connectErr) {
    return connectErr;
  }
  // Here success is the bad case: a service that opens is already installed. If opening fails, for
  // whatever reason, Create gets to decide.
  if (auto [existing, openErr] = manager->Open(name, platform::kRightQueryStatus); !openErr) {
    return errs::Error::New("service " + name + " already exists");
  }
  platform::ServiceConfig config;
  config.name = name;
  config.displayName = desc;
  config.binaryPath = exe;
  auto [service, createErr] = manager->Create(config);
  if (createErr) {
    return createErr;
  }
  // Without its event source the new service is deleted again, so a second install does not stop
  // at "already exists". The result of that delete is ignored; the caller needs the first error.
  if (errs::Error sourceErr = sys.installEventSource(name, kEventMessageFile, true, kEventTypes)) {
    (void)service->Delete();
    return errs::Error::New("SetupEventLogSource() failed: " + sourceErr.Text());
  }
  // The service works without them, so a refusal is told, not fatal.
  if (errs::Error recoveryErr = service->SetFailureActions(restartOnFailure())) {
    sys.say("installed " + name + "; its recovery actions could not be set: " + recoveryErr.Text());
  } else {
    sys.say("installed " + name + "; " + kRecoveryActionsText);
  }
  return errs::Error();
}

// The value is true only when the actions were set by this call. False with no error means the
// service already had some and was left as it is.
errs::Result<bool> keepRecoveryActions(const std::string& name, const ServiceSystem& sys) {
  auto [manager, connectErr] = sys.connect(platform::ManagerAccess::kOpen);
  if (connectErr) {
    return {false, connectErr};
  }
  auto [service, openErr] = manager->Open(name, platform::kRightQueryConfig | platform::kRightChangeConfig);
  if (openErr) {
    return {false, openErr};
  }
  auto [actions, queryErr] = service->QueryFailureActions();
  if (queryErr) {
    return {false, queryErr};
  }
  // Actions other than restarts count as well, so a choice made by an administrator is not
  // overwritten.
  if (!actions.restartAfter.empty() || actions.otherActions > 0) {
    return {false, errs::Error()};
  }
  if (errs::Error err = service->SetFailureActions(restartOnFailure())) {
    return {false, err};
  }
  return {true, errs::Error()};
}

errs::Error removeService(const std::string& name, const ServiceSystem& sys) {
  auto [manager, connectErr] = sys.connect(platform::ManagerAccess::kOpen);
  if (connectErr) {
    return connectErr;
  }
  auto [service, openErr] =
      manager->Open(name, platform::kRightQueryStatus | platform::kRightStop | platform::kRightDelete);
  if (openErr) {
    return errs::Error::New("service " + name + " is not installed");
  }
  auto [status, queryErr] = service->Query();
  if (queryErr) {
    return errs::Error::New("service " + name + " cannot be queried");
  }
  // Only a running service is sent a stop. In another state, such as paused or starting, it is not
  // touched, and the check further down refuses the removal.
  const bool stopSent = status.state == platform::kServiceRunning;
  if (stopSent) {
    (void)service->Control(platform::kControlStop);
  }
  auto [again, againErr] = service->Query();
  // The stop just sent takes the service a moment: wait for it as `stop` does.
  if (!againErr && stopSent) {
    // Overwrites both the state and the error, so the two checks below judge the outcome of the
    // wait, or the plain second query if no stop was sent.
    std::tie(again, againErr) = waitForState(*service, again, platform::kServiceStopped, sys);
  }
  if (againErr) {
    return errs::Error::New("service " + name + " cannot be queried 2");
  }
  if (again.state != platform::kServiceStopped) {
    return errs::Error::New("service " + name + " must be stopped before it can be removed");
  }
  if (errs::Error deleteErr = service->Delete()) {
    return deleteErr;
  }
  // The service is gone by now, so an error from here on concerns only the event source.
  if (errs::Error sourceErr = sys.removeEventSource(name)) {
    return errs::Error::New("RemoveEventLogSource() failed: " + sourceErr.Text());
  }
  return errs::Error();
}

}  // namespace ks_hl7socket
