#include "platform/eventlog.h"

#include <cstdio>

namespace platform {
namespace {

// No system event log here: events go to the standard error stream, which a service manager
// such as systemd keeps in its journal. A warning starts with the kernel-style priority prefix
// "<4>", which the journal reads as its warning level.
class StderrEventLog : public EventLog {
 public:
  explicit StderrEventLog(std::string source) : source_(std::move(source)) {}

  errs::Error Info(uint32_t, const std::string& message) override { return write(message); }
  errs::Error Warning(uint32_t, const std::string& message) override { return write(message, "<4>"); }
  errs::Error Error(uint32_t, const std::string& message) override { return write("error: " + message); }

 private:
  errs::Error write(const std::string& message, const char* priority = "") {
    std::string line = priority + source_ + ": " + message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return errs::Error();
  }

  const std::string source_;
};

const char kNoEventLog[] = "event log sources are not available on this system";

}  // namespace

errs::Result<std::unique_ptr<EventLog>> OpenEventLog(const std::string& name) {
  return {std::make_unique<StderrEventLog>(name), errs::Error()};
}

errs::Error InstallEventLogSource(const std::string&, const std::string&, bool, uint32_t) {
  return errs::Error::New(kNoEventLog);
}

errs::Error RemoveEventLogSource(const std::string&) { return errs::Error::New(kNoEventLog); }

}  // namespace platform
