/*
 * Renders the relay's counters, queue survey, certificate dates and upload state as one Prometheus
 * text page. MetricsText passes a single Exposition through the section functions in turn, and
 * they append to its string. Live port counters are read while the page is built, whereas the
 * queues and the status view arrive ready-made in MetricsInput. Sections keyed by directory name
 * go through PortLabel, so their port labels take the same form as those of the live meters.
 */
#include "mllp/status/metrics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "mllp/store/queue_layout.h"

namespace mllp {
namespace {

struct Sample {
  std::string labels;  // "port=\"2575\"", or empty
  double value;
};

// The text format ends a label value at a quote and a sample at a newline, so an unescaped one
// would break the page. The value a"b becomes a\"b.
std::string escaped(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string label(const char* name, const std::string& value) { return std::string(name) + "=\"" + escaped(value) + "\""; }

// The shortest text that reads back as the same double ("0.005", not "0.0050000000000000001").
std::string number(double v) {
  // Tries growing precision until the text parses back to v: 0.005 stops at one digit. Seventeen
  // significant digits are enough for any finite double, so the loop has an exact text by then at
  // the latest.
  char text[64];
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, v);
    if (std::strtod(text, nullptr) == v) {
      break;
    }
  }
  return text;
}

// Collects the page in one string. family writes the HELP and TYPE lines before its samples; line
// is separate so that a histogram can add samples whose names carry a suffix.
class Exposition {
 public:
  void family(const std::string& name, const char* type, const char* help, const std::vector<Sample>& samples) {
    out_ += "# HELP ks_hl7socket_" + name + " " + help + "\n";
    out_ += "# TYPE ks_hl7socket_" + name + " " + type + "\n";
    for (const Sample& s : samples) {
      line(name, s.labels, s.value);
    }
  }
  void line(const std::string& name, const std::string& labels, double value) {
    out_ += "ks_hl7socket_" + name + (labels.empty() ? "" : "{" + labels + "}") + " " + number(value) + "\n";
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

using Meters = std::vector<std::shared_ptr<const PortMeters>>;

std::vector<Sample> perPort(const Meters& meters, const std::function<double(const PortMeters&)>& value) {
  std::vector<Sample> samples;
  for (const auto& m : meters) {
    samples.push_back({label("port", m->port), value(*m)});
  }
  return samples;
}

std::vector<Sample> byPortName(const std::map<std::string, int64_t>& counts) {
  std::vector<Sample> samples;
  for (const auto& [dir, n] : counts) {
    samples.push_back({label("port", PortLabel(dir)), static_cast<double>(n)});
  }
  return samples;
}

void receiving(Exposition& e, const Meters& meters) {
  e.family("messages_received_total", "counter", "Messages read whole from senders.",
           perPort(meters, [](const PortMeters& m) { return Read(m.received); }));
  e.family("messages_stored_total", "counter", "Messages written to the port's queue on disk.",
           perPort(meters, [](const PortMeters& m) { return Read(m.stored); }));
  std::vector<Sample> refused;
  for (const auto& m : meters) {
    // A sample is written for each reason even at 0, so a series exists before its first refusal.
    for (std::size_t i = 0; i < kRefusalNames.size(); ++i) {
      refused.push_back({label("port", m->port) + "," + label("reason", std::string(kRefusalNames[i])),
                         static_cast<double>(Read(m->refused[i]))});
    }
  }
  e.family("messages_refused_total", "counter", "Messages not acknowledged, by reason.", refused);
  e.family("messages_acknowledged_total", "counter", "ACKs sent for stored messages.",
           perPort(meters, [](const PortMeters& m) { return Read(m.acknowledged); }));
  e.family("received_bytes_total", "counter", "Bytes read from senders.",
           perPort(meters, [](const PortMeters& m) { return Read(m.bytesReceived); }));
  // The open count is derived from two growing counters: 12 accepted and 9 closed give 3.
  e.family("connections_open", "gauge", "Sender connections open now.", perPort(meters, [](const PortMeters& m) {
             return static_cast<double>(Read(m.connectionsAccepted) - std::min(Read(m.connectionsAccepted), Read(m.connectionsClosed)));
           }));
  e.family("connections_displaced_total", "counter", "Idle connections closed to make room under the connection cap.",
           perPort(meters, [](const PortMeters& m) { return Read(m.connectionsDisplaced); }));
  e.family("connections_refused_total", "counter", "Connections turned away at the connection cap.",
           perPort(meters, [](const PortMeters& m) { return Read(m.connectionsRefused); }));
  e.family("tls_handshakes_total", "counter", "TLS handshakes completed.",
           perPort(meters, [](const PortMeters& m) { return Read(m.tlsHandshakes); }));
  e.family("tls_handshake_failures_total", "counter", "TLS handshakes that failed.",
           perPort(meters, [](const PortMeters& m) { return Read(m.tlsFailures); }));
}

void ackLatency(Exposition& e, const Meters& meters) {
  // No samples are passed, because a histogram's series are named with _bucket, _sum and _count
  // while HELP and TYPE carry the bare name.
  e.family("ack_latency_seconds", "histogram", "Time from a message's first byte to its ACK sent.", {});
  for (const auto& m : meters) {
    const LatencyHistogram::Snapshot s = m->ackLatency.Take();
    const std::string port = label("port", m->port);
    // Prometheus buckets are cumulative while the snapshot's are not: counts 2, 0, 3 are written
    // as 2, 2, 5.
    uint64_t cumulative = 0;
    for (std::size_t i = 0; i < s.counts.size(); ++i) {
      cumulative += s.counts[i];
      const std::string le = i < LatencyHistogram::kBounds.size() ? number(LatencyHistogram::kBounds[i]) : "+Inf";
      e.line("ack_latency_seconds_bucket", port + "," + label("le", le), static_cast<double>(cumulative));
    }
    e.line("ack_latency_seconds_sum", port, s.sumSeconds);
    // The final running total is also the +Inf bucket's value, so the two agree even if messages
    // are timed while the page is built.
    e.line("ack_latency_seconds_count", port, static_cast<double>(cumulative));
  }
}

void queues(Exposition& e, const std::vector<PortQueue>& queues, int64_t now) {
  std::vector<Sample> depth;
  std::vector<Sample> age;
  for (const PortQueue& q : queues) {
    depth.push_back({label("port", PortLabel(q.name)), static_cast<double>(q.queued)});
    // An oldestAt of 0 means nothing is queued and must not be subtracted, or the age would be the
    // whole Unix time. A time ahead of now gives 0 rather than a negative age.
    age.push_back({label("port", PortLabel(q.name)),
                   q.oldestAt == 0 ? 0.0 : static_cast<double>(std::max<int64_t>(0, now - q.oldestAt))});
  }
  e.family("queue_messages", "gauge", "Messages waiting in the port's queue on disk.", depth);
  e.family("queue_oldest_age_seconds", "gauge", "Age of the oldest queued message; 0 when none is queued.", age);
}

void certificates(Exposition& e, const StatusView& v) {
  std::vector<Sample> expiry;
  for (const auto& [dir, facts] : v.tlsByPort) {
    expiry.push_back({label("port", PortLabel(dir)), static_cast<double>(facts.notAfter)});
  }
  e.family("tls_certificate_expiry_timestamp_seconds", "gauge", "Unix time the TLS port's certificate in use expires.",
           expiry);
}

void uploads(Exposition& e, const StatusView& v) {
  const RelayState& s = v.state;
  e.family("messages_delivered_total", "counter", "Messages the central server accepted.", byPortName(v.deliveredByPort));
  std::vector<Sample> failed;
  // Tags come from the errors seen so far, so unlike the refusal reasons a tag has no series
  // before its first failure.
  for (const auto& [tag, n] : v.failedChecksByTag) {
    failed.push_back({label("tag", tag), static_cast<double>(n)});
  }
  e.family("upload_checks_failed_total", "counter", "Upload checks that failed, by the error's tag.", failed);
  e.family("upload_check_duration_seconds", "gauge", "How long the last upload check took.", {{"", v.lastCheckSeconds}});
  // A lastCheckAt of 0 stands for no finished check and reports 0; the result "idle" counts as
  // success.
  e.family("upload_check_success", "gauge", "1 when the last upload check succeeded (or had nothing to do), else 0.",
           {{"", s.lastCheckAt != 0 && s.lastCheckResult != "failed" ? 1.0 : 0.0}});
  e.family("upload_last_success_timestamp_seconds", "gauge", "Unix time of the last upload check that succeeded; 0: none.",
           {{"", static_cast<double>(s.lastSuccessAt)}});
  e.family("start_time_seconds", "gauge", "Unix time the relay started.", {{"", static_cast<double>(s.startedAt)}});
  // The value carries nothing; the version travels in the label.
  e.family("build_info", "gauge", "The relay's version; always 1.", {{label("version", s.version), 1.0}});
}

}  // namespace

std::string PortLabel(const std::string& dirName) {
  // A result of 0 stands for a name without a port number, which is why 0 falls back to the name
  // itself.
  const int64_t number = PortNumberFromDirName(dirName);
  return number != 0 ? std::to_string(number) : dirName;
}

std::string MetricsText(const MetricsInput& in) {
  Exposition e;
  receiving(e, in.meters);
  ackLatency(e, in.meters);
  queues(e, in.queues, in.now);
  certificates(e, in.view);
  uploads(e, in.view);
  return e.take();
}

}  // namespace mllp
