#include "mllp/relay_parts.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "cloud/logwriter/logger.h"
#include "cloud/logwriter/logwriter.h"
#include "mllp/incoming/batcher.h"
#include "mllp/incoming/listener.h"
#include "mllp/journal/journal_writer.h"
#include "mllp/outgoing/uploader.h"
#include "mllp/status/endpoint.h"
#include "mllp/status/metrics.h"
#include "mllp/status/status_report.h"
#include "mllp/status/status_site.h"
#include "mllp/store/relay_root.h"
#include "mllp/store/settings.h"
#include "mllp/store/settings_file.h"
#include "mllp/store/settings_keys.h"
#include "mllp/status/status_task.h"
#include "ks_version.h"
#include "platform/eventlog.h"
#include "platform/process.h"

namespace mllp {
namespace {

// The batchers and the uploader have no stop of their own: they serve until the process ends,
// whatever becomes of the relay object that started them.
void keepForever(std::shared_ptr<void> part) {
  static std::mutex lock;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard<std::mutex> hold(lock);
  kept->push_back(std::move(part));
}

// For the whole-program tests only: the environment variable `name`, a whole number of
// milliseconds from 1 to one day, replaces a period of the relay. Anything else keeps the real one.
std::optional<std::chrono::milliseconds> periodFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) {
    return std::nullopt;
  }
  const std::string_view digits(text);
  long long ms = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end != digits.data() + digits.size() || ms < 1 || ms > 24LL * 3600 * 1000) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(ms);
}

// KS_HL7SOCKET_BIND_PAUSE_MS replaces every pause between attempts to bind a port in use, and
// KS_HL7SOCKET_BIND_LIMIT_MS how long they go on (for the whole-program tests only).
void bindRetryFromEnvironment(ReceiveTimings& timings) {
  if (auto pause = periodFromEnvironment("KS_HL7SOCKET_BIND_PAUSE_MS")) {
    logger::Log("tq8kzp", "bind retry pause set by KS_HL7SOCKET_BIND_PAUSE_MS (for tests only) to", pause->count(),
                "ms");
    timings.bindRetryPause = *pause;
    timings.bindRetryMaxPause = *pause;
  }
  if (auto limit = periodFromEnvironment("KS_HL7SOCKET_BIND_LIMIT_MS")) {
    logger::Log("tq8kzl", "bind retry limit set by KS_HL7SOCKET_BIND_LIMIT_MS (for tests only) to", limit->count(),
                "ms");
    timings.bindRetryLimit = *limit;
  }
}

// The service's own event-log source; elsewhere the journal, through the standard error stream.
constexpr char kEventSource[] = "ks_hl7socket";
// Not 1, which the service's start and stop events use, so a monitor can pick the alerts out.
constexpr uint32_t kAlertEventId = 2;
constexpr uint32_t kRecoveryEventId = 3;

// Each alert goes to the relay's log and to the event log (or journal).
AlertSink realAlerts() {
  std::shared_ptr<platform::EventLog> elog(platform::OpenEventLog(kEventSource).first);
  AlertSink sink;
  sink.warning = [elog](const std::string& text) {
    logger::Log("hlthw1", text);
    // The alert is in the relay's log in any case; an event log that refuses it has nothing to tell.
    if (elog) {
      (void)elog->Warning(kAlertEventId, text);
    }
  };
  sink.recovered = [elog](const std::string& text) {
    logger::Log("hlthr1", text);
    if (elog) {
      (void)elog->Info(kRecoveryEventId, text);
    }
  };
  return sink;
}

class RealRelayParts : public RelayParts {
 public:
  RealRelayParts() : settings_(NewSettings(disk_, RelayRoot() / kSettingsFileName)) { keepForever(settings_); }

  platform::Disk& Disk() override { return disk_; }

  void KeepStatus(const std::filesystem::path& root) override {
    StatusTaskOptions options;
    options.file = root / kStatusFileName;
    options.start.pid = platform::CurrentProcessId();
    options.start.version = ks::kVersion;
    options.start.startedAt = UnixSeconds(std::chrono::system_clock::now());
    options.alerts = realAlerts();
    options.alertPeriod = [settings = settings_] { return alertPeriodOf(settings->GetMap()); };
    options.history = ReadStatusHistory(disk_, options.file);
    status_ = std::make_shared<StatusTask>(disk_, std::move(options));
    keepForever(status_);
    keepJournal(root);
  }

  void UseLogWriter(const std::filesystem::path& dir, const std::string& prefix, bool echo,
                    const std::string& header) override {
    logger::SetOutput(logwriter::LoggerOutput(logwriter::NewLogWriter(dir, prefix, echo, header)));
  }

  PortCloser ServePort(const std::filesystem::path& portDir, std::function<void()> listening) override {
    const std::string name = portDir.filename().string();
    status_->PortStarted(name, SurveyPort(portDir, disk_).queued);
    ReceiveOptions options;
    options.settings = settings_.get();
    options.disk = &disk_;
    options.journal = journal_;
    options.meters = std::make_shared<PortMeters>(
        PortLabel(name),
        [status = status_, name](std::string_view what) { status->Failed(std::string(what) + " " + name); });
    meters_.push_back(options.meters);
    options.stored = [status = status_, name, meters = options.meters](int64_t n) {
      Tally(meters->stored, static_cast<uint64_t>(n));
      status->Received(name, n);
    };
    options.tlsLoaded = [status = status_, name](platform::TlsIdentityFacts facts) {
      status->TlsLoaded(name, std::move(facts));
    };
    bindRetryFromEnvironment(options.timings);
    std::shared_ptr<MessageBatcher> batcher = NewMsgBatcher(portDir, std::move(options));
    std::shared_ptr<PortListener> port =
        listenOn(batcher, [listening = std::move(listening)](uint16_t) { listening(); });
    keepForever(std::move(batcher));
    return [port](std::function<void()> closed) { closePort(port, std::move(closed)); };
  }

  void StartUploader(const std::filesystem::path& root) override {
    UploaderOptions options;
    if (auto tick = periodFromEnvironment("KS_HL7SOCKET_UPLOAD_TICK_MS")) {
      logger::Log("tq8kzv", "upload period set by KS_HL7SOCKET_UPLOAD_TICK_MS (for tests only) to", tick->count(),
                  "ms");
      options.tick = *tick;
    }
    options.report = [status = status_](CheckReport report) { status->Checked(std::move(report)); };
    options.journal = journal_;
    keepForever(std::shared_ptr<Uploader>(NewUploader(root, disk_, *settings_, platform::SystemFileLocks(), std::move(options))));
  }

  void ServeStatus(const std::filesystem::path& root) override {
    const ezjson::JsonMap settings = settings_->GetMap();
    EndpointOptions options;
    options.address = settings::Text(settings, settings::kStatusAddress);
    options.token = settings::Text(settings, settings::kStatusToken);
    SiteSources sources;
    sources.root = root;
    sources.disk = &disk_;
    sources.status = status_;
    sources.meters.assign(meters_.begin(), meters_.end());
    sources.alertPeriod = [settings = settings_] { return alertPeriodOf(settings->GetMap()); };
    options.handler = StatusSite(std::move(sources));
    if (std::shared_ptr<StatusEndpoint> endpoint = StatusEndpoint::Start(std::move(options))) {
      keepForever(std::move(endpoint));
    }
  }

  void FlushJournal(std::function<void()> written) override {
    if (!journal_) {
      written();
      return;
    }
    journal_->Flush(std::move(written));
  }

 private:
  // Started with the status task, before the ports and the uploader, which record into it.
  void keepJournal(const std::filesystem::path& root) {
    journal::WriterOptions options;
    options.keepDays = settings::WholeNumber(settings_->GetMap(), settings::kJournalDays);
    journal_ = std::make_shared<journal::JournalWriter>(disk_, journal::JournalDir(root), options);
    keepForever(journal_);
  }

  // The one disk of the relay: every part reads and writes the queue and the settings through it.
  platform::Disk& disk_ = platform::RealDisk();
  // Made with the parts, so a settings file that cannot be read ends the process before a port opens;
  // never destroyed, as tasks may still ask for settings while the process ends.
  std::shared_ptr<Settings> settings_;
  // Started first by the relay task; the ports and the uploader report to it.
  std::shared_ptr<StatusTask> status_;
  std::shared_ptr<journal::JournalWriter> journal_;
  // Each served port's meters, for the status endpoint.
  std::vector<std::shared_ptr<PortMeters>> meters_;
};

}  // namespace

std::unique_ptr<RelayParts> NewRelayParts() { return std::make_unique<RealRelayParts>(); }

}  // namespace mllp
