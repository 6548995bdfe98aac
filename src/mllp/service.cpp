#include "mllp/service.h"

#include "cloud/logwriter/logger.h"
#include "mllp/store/fatal_exit.h"
#include "mllp/store/queue_layout.h"
#include "mllp/store/relay_root.h"
#include "platform/resources.h"

namespace mllp {
namespace {

constexpr int64_t kDefaultPort = 5932;

}  // namespace

MllpService::MllpService(MllpServiceOptions options) : options_(std::move(options)) {
  if (!options_.root) {
    options_.root = RelayRoot;
  }
  if (!options_.parts) {
    options_.parts = NewRelayParts();
  }
  if (!options_.fatal) {
    options_.fatal = FatalExit;
  }
}

MllpService::~MllpService() {
  stop_ = true;
  if (relay_.joinable()) {
    relay_.join();
  }
}

void MllpService::Start() {
  relay_ = std::thread(&MllpService::relayTask, this);
  std::this_thread::sleep_for(options_.startWait);
}

void MllpService::Stop() {
  stop_ = true;
  std::this_thread::sleep_for(options_.stopWait);
}

// The stop flag is not cleared here: it starts clear, and a Stop that comes before this task runs
// must still end it.
void MllpService::relayTask() {
  const std::filesystem::path root = options_.root();
  if (errs::Error err = ensureDir(root)) {
    options_.fatal("kjehn: " + err.Text());
    return;
  }
  options_.parts->UseLogWriter(root / "logs", "log", true, "Kestrane 6 HL7 Socket Version 12");
  logger::Log("uhfjuf", "Starting kestrane HL7 socket server");
  options_.parts->KeepStatus(root);
  // Connections are capped below this limit (maxConnections), so peers cannot use up descriptors.
  if (uint64_t files = platform::RaiseOpenFileLimit()) {
    logger::Log("fdlmtq", "Open file limit:", files);
  }
  int started = startPorts(root);
  if (started < 0) {
    return;
  }
  if (started == 0) {
    (void)ensureDir(FilesDir(root / "port5932"));  // a failure is ignored: the batcher starts all the same
    // Logged before the port is opened, as for the other ports: a port that cannot be opened ends
    // the process, and the log should say which port it was.
    logger::Log("mfnkiu", "listening on port", kDefaultPort);
    options_.parts->ServePort(root / "port5932");
  }
  options_.parts->StartUploader(root);
  options_.parts->ServeStatus(root);
  blockTillStopped();
}

int MllpService::startPorts(const std::filesystem::path& root) {
  auto [entries, err] = ListSorted(platform::RealDisk(), root / ".");
  if (err) {
    options_.fatal("kdsjuf: " + err.Text());
    return -1;
  }
  int started = 0;
  for (const QueueEntry& entry : entries) {
    if (!entry.isDir || !IsPortName(entry.name)) {
      continue;
    }
    int64_t port = PortNumberFromDirName(entry.name);
    if (port == 0) {
      logger::Log("khfddj", "Unable to parse number for", entry.name);
      continue;
    }
    logger::Log("uhjdjf", "listening on port", port);
    options_.parts->ServePort(root / entry.path.filename());
    ++started;
  }
  return started;
}

void MllpService::blockTillStopped() {
  do {
    std::this_thread::sleep_for(options_.stopPoll);
  } while (!stop_);
}

std::shared_ptr<MllpService> NewMllpService(MllpServiceOptions options) {
  return std::make_shared<MllpService>(std::move(options));
}

}  // namespace mllp
