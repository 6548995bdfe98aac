// Installing and removing the service, with its event-log source.
#pragma once

#include <filesystem>
#include <string>

#include "cloud/errs/errors.h"
#include "ks_hl7socket/scm.h"

namespace ks_hl7socket {

// The program file's absolute path, as UTF-8 text, from `program`; a path without extension may
// name "<path>.exe".
errs::Result<std::string> exePath(const std::filesystem::path& program);

errs::Error installService(const std::string& name, const std::string& desc, const ServiceSystem& sys);
errs::Error removeService(const std::string& name, const ServiceSystem& sys);

}  // namespace ks_hl7socket
