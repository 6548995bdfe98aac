/*
 * Writes messages to the Windows event log and registers or removes the registry key that
 * describes an event source. OpenEventLog returns an object that owns the source's handle, and its
 * three severities go through one reporting method. Installing and removing work on the
 * machine-wide registry and need no open log. System failures come back as error values made from
 * the Windows error code.
 */
#include "platform/eventlog.h"

#include <windows.h>
// windows.h maps OpenEventLog to the system's OpenEventLogW, which would rename ours below and
// leave callers (who never see windows.h) with an undefined platform::OpenEventLog.
#undef OpenEventLog

#include "platform/windows/svctext.h"

namespace platform {
namespace {

// Ends in a backslash because the source's name is appended directly to form its key.
const wchar_t kSourcesKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Owns the handle from RegisterEventSourceW and gives it back on destruction; a copy would give it
// back twice, so copying is disabled.
class WindowsEventLog : public EventLog {
 public:
  explicit WindowsEventLog(HANDLE source) : source_(source) {}
  ~WindowsEventLog() override { DeregisterEventSource(source_); }
  WindowsEventLog(const WindowsEventLog&) = delete;
  WindowsEventLog& operator=(const WindowsEventLog&) = delete;

  errs::Error Info(uint32_t eventId, const std::string& message) override {
    return report(EVENTLOG_INFORMATION_TYPE, eventId, message);
  }
  errs::Error Warning(uint32_t eventId, const std::string& message) override {
    return report(EVENTLOG_WARNING_TYPE, eventId, message);
  }
  errs::Error Error(uint32_t eventId, const std::string& message) override {
    return report(EVENTLOG_ERROR_TYPE, eventId, message);
  }

 private:
  // The message travels as the single insertion string of the event, so the text for `eventId` in
  // the source's message file decides how it is shown. `text` must stay alive until ReportEventW
  // returns, as `strings` only points into it.
  errs::Error report(WORD type, uint32_t eventId, const std::string& message) {
    std::wstring text = svcwin::Wide(message);
    const wchar_t* strings[] = {text.c_str()};
    if (!ReportEventW(source_, type, 0, eventId, nullptr, 1, 0, strings, nullptr)) {
      return svcwin::LastError();
    }
    return errs::Error();
  }

  HANDLE source_;
};

// Closes the key on every way out. close() may be called early and again by the destructor, since
// it resets the handle to null.
class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() { close(); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  // For a call that stores a new handle here. Use it only while no key is held, because the old
  // handle would be overwritten without being closed.
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }
  void close() {
    if (key_ != nullptr) {
      RegCloseKey(key_);
      key_ = nullptr;
    }
  }

 private:
  HKEY key_ = nullptr;
};

errs::Error writeSourceValues(HKEY key, const std::string& messageFile, bool expandable, uint32_t typesSupported) {
  std::wstring file = svcwin::Wide(messageFile);
  // The size is in bytes and includes the terminating null: "a.dll" has 5 characters and takes (5
  // + 1) * 2 = 12 bytes. REG_EXPAND_SZ lets the path contain variables such as %SystemRoot%.
  LSTATUS rc = RegSetValueExW(key, L"EventMessageFile", 0, expandable ? REG_EXPAND_SZ : REG_SZ,
                              reinterpret_cast<const BYTE*>(file.c_str()), static_cast<DWORD>((file.size() + 1) * 2));
  if (rc != ERROR_SUCCESS) {
    return svcwin::ErrorFromCode(static_cast<DWORD>(rc));
  }
  DWORD types = typesSupported;
  rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  if (rc != ERROR_SUCCESS) {
    return svcwin::ErrorFromCode(static_cast<DWORD>(rc));
  }
  return errs::Error();
}

}  // namespace

errs::Result<std::unique_ptr<EventLog>> OpenEventLog(const std::string& name) {
  HANDLE source = RegisterEventSourceW(nullptr, svcwin::Wide(name).c_str());
  if (source == nullptr) {
    return {nullptr, svcwin::LastError()};
  }
  return {std::make_unique<WindowsEventLog>(source), errs::Error()};
}

errs::Error InstallEventLogSource(const std::string& name, const std::string& messageFile, bool expandable,
                                  uint32_t typesSupported) {
  RegistryKey key;
  DWORD disposition = 0;
  std::wstring path = kSourcesKey + svcwin::Wide(name);
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                               nullptr, key.out(), &disposition);
  if (rc != ERROR_SUCCESS) {
    return svcwin::ErrorFromCode(static_cast<DWORD>(rc));
  }
  // RegCreateKeyExW also succeeds on an existing key, and only the disposition tells the two
  // apart. An existing source is reported as an error and its values stay untouched.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    return errs::Error::New(name + " registry key already exists");
  }
  // A half-written source would make every later install fail: take it away again.
  errs::Error err = writeSourceValues(key.get(), messageFile, expandable, typesSupported);
  if (err) {
    // Windows removes a deleted key only when its last handle is closed, so ours is closed first.
    // `err` still holds the write failure that is returned.
    key.close();
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  }
  return err;
}

// Removing a source that is not registered returns the system's error, not success.
errs::Error RemoveEventLogSource(const std::string& name) {
  std::wstring path = kSourcesKey + svcwin::Wide(name);
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  if (rc != ERROR_SUCCESS) {
    return svcwin::ErrorFromCode(static_cast<DWORD>(rc));
  }
  return errs::Error();
}

}  // namespace platform
