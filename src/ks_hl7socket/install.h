// Installing and removing the service, with its event-log source.
#pragma once

#include <filesystem>
#include <string>

#include "cloud/errs/errors.h"
#include "ks_hl7socket/scm.h"

namespace ks_hl7socket {

// What the recovery actions that install sets do.
inline constexpr char kRecoveryActionsText[] =
    "on failure the service manager restarts it after 5 s, 30 s and 60 s (failure count reset after one day)";

// The program file's absolute path, as UTF-8 text, from `program`; a path without extension may
// name "<path>.exe".
errs::Result<std::string> exePath(const std::filesystem::path& program);

errs::Error installService(const std::string& name, const std::string& desc, const ServiceSystem& sys);
errs::Error removeService(const std::string& name, const ServiceSystem& sys);

// Gives the service the recovery actions `install` sets, when it has none at all (an MSI or
// `sc create` installed it); any an administrator set, "take no action" included, stay. Answers
// whether it set them.
errs::Result<bool> keepRecoveryActions(const std::string& name, const ServiceSystem& sys);

}  // namespace ks_hl7socket
