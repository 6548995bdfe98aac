// Starting the service and sending it controls.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/errs/errors.h"
#include "ks_hl7socket/scm.h"

namespace ks_hl7socket {

// Starts the service without waiting for it to run.
errs::Error startService(const std::string& name, const ServiceSystem& sys);

// Sends control `c`, then waits until the service reports state `to`.
errs::Error controlService(const std::string& name, uint32_t c, uint32_t to, const ServiceSystem& sys);

// Queries the service every sys.pollEvery, from `status` on, until it reports state `to` or
// sys.waitAtMost has passed. Answers the last status seen (not `to`: the wait timed out) and the
// error of a query that failed.
errs::Result<platform::ServiceStatus> waitForState(platform::Service& service, platform::ServiceStatus status,
                                                   uint32_t to, const ServiceSystem& sys);

}  // namespace ks_hl7socket
