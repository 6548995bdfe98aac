// The platform calls that installation and control rely on, gathered so tests can pass fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cloud/errs/errors.h"
#include "platform/eventlog.h"
#include "platform/svcmgr.h"

namespace ks_hl7socket {

struct ServiceSystem {
  // The program file (platform::ProgramFile): the first command-line element outside Windows.
  std::filesystem::path program;
  std::function<errs::Result<std::unique_ptr<platform::ServiceManager>>(platform::ManagerAccess)> connect =
      platform::ConnectServiceManager;
  std::function<errs::Error(const std::string& name, const std::string& messageFile, bool expandable,
                            uint32_t typesSupported)>
      installEventSource = platform::InstallEventLogSource;
  std::function<errs::Error(const std::string&)> removeEventSource = platform::RemoveEventLogSource;
  // Where install tells the administrator what it set up.
  std::function<void(const std::string&)> say = [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  // How often controlService asks for the state, and how long it waits at most.
  std::chrono::milliseconds pollEvery{300};
  std::chrono::milliseconds waitAtMost{10000};
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

}  // namespace ks_hl7socket
