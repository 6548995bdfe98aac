// What the status endpoint answers: "/" the page, "/page.json" what the page draws, "/status.json"
// the status command's object, "/metrics" the Prometheus text. Everything is read afresh for each
// request: the queue from the disk, the relay's own account from the status task.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "mllp/status/endpoint.h"
#include "mllp/status/meters/port_meters.h"
#include "mllp/status/status_task.h"
#include "platform/disk.h"

namespace mllp {

struct SiteSources {
  std::filesystem::path root;  // the relay root, holding the port directories
  platform::Disk* disk = nullptr;  // the queue is read through it; required
  std::shared_ptr<StatusTask> status;
  std::vector<std::shared_ptr<const PortMeters>> meters;
  std::function<std::chrono::minutes()> alertPeriod = [] { return std::chrono::minutes(15); };
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // How long a request waits for the status task before it answers 503.
  std::chrono::steady_clock::duration viewWait = std::chrono::seconds(2);
};

std::function<HttpResponse(const HttpRequest&)> StatusSite(SiteSources sources);

}  // namespace mllp
