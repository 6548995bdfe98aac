#include "mllp/service.h"

#include <atomic>
#include <future>

#include "cloud/logwriter/logger.h"
#include "mllp/store/fatal_exit.h"
#include "mllp/store/queue_layout.h"
#include "mllp/store/relay_root.h"
#include "platform/resources.h"

namespace mllp {

class Signal {
 public:
  void Raise() {
    std::call_once(once_, [this] { raised_.set_value(); });
  }
  bool WaitFor(std::chrono::steady_clock::duration wait) const {
    return seen_.wait_for(wait) == std::future_status::ready;
  }

 private:
  std::promise<void> raised_;
  std::shared_future<void> seen_ = raised_.get_future().share();
  std::once_flag once_;
};

namespace {

// A callback to give each of `n` parts, each calling it once: `done` runs once all have (at once
// when there are none).
std::function<void()> whenAllCalled(std::size_t n, std::function<void()> done) {
  if (n == 0) {
    done();
    return [] {};
  }
  auto left = std::make_shared<std::atomic<std::size_t>>(n);
  return [left, done = std::move(done)] {
    if (--*left == 0) {
      done();
    }
  };
}

}  // namespace

MllpService::MllpService(MllpServiceOptions options)
    : options_(std::move(options)),
      listening_(std::make_shared<Signal>()),
      portsClosed_(std::make_shared<Signal>()),
      journalWritten_(std::make_shared<Signal>()) {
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
  (void)askStop();
  if (relay_.joinable()) {
    relay_.join();
  }
}

void MllpService::Start() { relay_ = std::thread(&MllpService::relayTask, this); }

bool MllpService::AwaitListening(std::chrono::steady_clock::duration wait) { return listening_->WaitFor(wait); }

void MllpService::Stop() {
  const std::chrono::steady_clock::time_point stopBy = askStop();
  if (!portsClosed_->WaitFor(stopBy - std::chrono::steady_clock::now())) {
    logger::Log("stpwai", "Stopping without waiting longer for connections still storing a message");
    return;
  }
  if (!journalWritten_->WaitFor(stopBy - std::chrono::steady_clock::now())) {
    logger::Log("stpjrn", "Stopping without waiting longer for the journal to write its last lines");
  }
}

std::chrono::steady_clock::time_point MllpService::askStop() {
  std::chrono::steady_clock::time_point stopBy;
  {
    std::lock_guard<std::mutex> hold(stopLock_);
    if (!stop_) {
      stop_ = true;
      stopBy_ = std::chrono::steady_clock::now() + options_.stopWait;
    }
    stopBy = stopBy_;
  }
  stopAsked_.notify_all();
  return stopBy;
}

// Whatever way the task ends, nobody is left waiting for its ports to listen or to close, nor for
// its journal.
void MllpService::relayTask() {
  std::vector<PortCloser> ports = startRelay();
  if (ports.empty()) {
    listening_->Raise();
    portsClosed_->Raise();
    journalWritten_->Raise();  // nothing was served, so nothing recorded
    return;
  }
  const std::chrono::steady_clock::time_point stopBy = blockTillStopped();
  closePorts(ports);
  listening_->Raise();
  // The connections record their last lines as they end; a journal written before that would
  // miss them. Ports that outlast the stop wait are not waited for: what they record later may be
  // lost with the process.
  (void)portsClosed_->WaitFor(stopBy - std::chrono::steady_clock::now());
  options_.parts->FlushJournal([signal = journalWritten_] { signal->Raise(); });
}

// The stop flag is not cleared here: it starts clear, and a Stop that comes before this task runs
// must still end it.
std::vector<PortCloser> MllpService::startRelay() {
  const std::filesystem::path root = options_.root();
  if (errs::Error err = ensureDir(root, options_.parts->Disk())) {
    options_.fatal("kjehn: " + err.Text());
    return {};
  }
  options_.parts->UseLogWriter(root / "logs", "log", true, "Kestrane 6 HL7 Socket Version 12");
  logger::Log("uhfjuf", "Starting kestrane HL7 socket server");
  options_.parts->KeepStatus(root);
  // Connections are capped below this limit (maxConnections), so peers cannot use up descriptors.
  if (uint64_t files = platform::RaiseOpenFileLimit()) {
    logger::Log("fdlmtq", "Open file limit:", files);
  }
  std::optional<std::vector<std::filesystem::path>> dirs = portDirs(root);
  if (!dirs) {
    return {};
  }
  if (dirs->empty()) {
    (void)ensureDir(FilesDir(root / makePortDirName(kDefaultPort)), options_.parts->Disk());  // a failure is ignored: the batcher starts all the same
    // Logged before the port is opened, as for the other ports: a port that cannot be opened ends
    // the process, and the log should say which port it was.
    logger::Log("mfnkiu", "listening on port", kDefaultPort);
    dirs->push_back(root / makePortDirName(kDefaultPort));
  }
  std::function<void()> listening = whenAllCalled(dirs->size(), [signal = listening_] { signal->Raise(); });
  std::vector<PortCloser> ports;
  for (const std::filesystem::path& dir : *dirs) {
    ports.push_back(options_.parts->ServePort(dir, listening));
  }
  options_.parts->StartUploader(root);
  options_.parts->ServeStatus(root);
  return ports;
}

std::optional<std::vector<std::filesystem::path>> MllpService::portDirs(const std::filesystem::path& root) {
  auto [entries, err] = ListSorted(options_.parts->Disk(), root / ".");
  if (err) {
    options_.fatal("kdsjuf: " + err.Text());
    return std::nullopt;
  }
  std::vector<std::filesystem::path> dirs;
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
    dirs.push_back(root / entry.path.filename());
  }
  return dirs;
}

std::chrono::steady_clock::time_point MllpService::blockTillStopped() {
  std::unique_lock<std::mutex> hold(stopLock_);
  stopAsked_.wait(hold, [this] { return stop_; });
  return stopBy_;
}

void MllpService::closePorts(const std::vector<PortCloser>& ports) {
  if (!ports.empty()) {
    logger::Log("stpcls", "Stopping: closing the ports and their connections");
  }
  std::function<void()> closed = whenAllCalled(ports.size(), [signal = portsClosed_] { signal->Raise(); });
  for (const PortCloser& close : ports) {
    close(closed);
  }
}

std::shared_ptr<MllpService> NewMllpService(MllpServiceOptions options) {
  return std::make_shared<MllpService>(std::move(options));
}

}  // namespace mllp
