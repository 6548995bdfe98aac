// The system's event log: writing events under a source, and registering the source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/errs/errors.h"

namespace platform {

// An open event source; destroying it closes the source.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual errs::Error Info(uint32_t eventId, const std::string& message) = 0;
  virtual errs::Error Warning(uint32_t eventId, const std::string& message) = 0;
  virtual errs::Error Error(uint32_t eventId, const std::string& message) = 0;
};

// Opens the event source `name` on the local machine.
errs::Result<std::unique_ptr<EventLog>> OpenEventLog(const std::string& name);

// Registers `name` as a source of the Application log; fails if it is registered already.
errs::Error InstallEventLogSource(const std::string& name, const std::string& messageFile, bool expandable,
                                  uint32_t typesSupported);

errs::Error RemoveEventLogSource(const std::string& name);

}  // namespace platform
