// /metrics: the relay's counts in the Prometheus text format (version 0.0.4). Every name begins
// with ks_hl7socket_; the label port is the port's number.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mllp/status/meters/port_meters.h"
#include "mllp/status/status_report.h"
#include "mllp/status/status_book.h"

namespace mllp {

struct MetricsInput {
  std::vector<std::shared_ptr<const PortMeters>> meters;
  StatusView view;
  std::vector<PortQueue> queues;  // as surveyed now
  int64_t now = 0;                // Unix seconds
};

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

std::string MetricsText(const MetricsInput& in);

// The port's number as text ("port2575" -> "2575"); a name that gives no number stays as it is.
std::string PortLabel(const std::string& dirName);

}  // namespace mllp
