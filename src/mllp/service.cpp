#include "mllp/service.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

#include "cloud/logwriter/logger.h"
#include "mllp/store/queue_layout.h"
#include "mllp/store/fatal_exit.h"
#include "mllp/store/relay_root.h"

namespace mllp {
namespace {

constexpr int64_t kDefaultPort = 5932;

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// The root's entries sorted by name, or the listing's failure.
errs::Result<std::vector<DirEntry>> listSorted(const std::filesystem::path& dir) {
  std::vector<DirEntry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code kindErr;
    entries.push_back({it->path().filename().string(), it->is_directory(kindErr)});
  }
  if (ec) {
    return {{}, errs::Error::New("open " + dir.string() + ": " + ec.message())};
  }
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return {entries, errs::Error()};
}

// Whether the name's lower-cased form begins with "port".
bool isPortName(const std::string& name) {
  static constexpr std::string_view kPrefix = "port";
  return name.size() >= kPrefix.size() &&
         std::equal(kPrefix.begin(), kPrefix.end(), name.begin(),
                    [](char want, char c) { return want == std::tolower(static_cast<unsigned char>(c)); });
}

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
  int started = startPorts(root);
  if (started < 0) {
    return;
  }
  if (started == 0) {
    (void)ensureDir(root / "port5932" / "files");  // a failure is ignored: the batcher starts all the same
    // Logged before the port is opened, as for the other ports: a port that cannot be opened ends
    // the process, and the log should say which port it was.
    logger::Log("mfnkiu", "listening on port", kDefaultPort);
    options_.parts->ServePort(root / "port5932");
  }
  options_.parts->StartUploader(root);
  blockTillStopped();
}

int MllpService::startPorts(const std::filesystem::path& root) {
  auto [entries, err] = listSorted(root / ".");
  if (err) {
    options_.fatal("kdsjuf: " + err.Text());
    return -1;
  }
  int started = 0;
  for (const DirEntry& entry : entries) {
    if (!entry.isDir || !isPortName(entry.name)) {
      continue;
    }
    int64_t port = PortNumberFromDirName(entry.name);
    if (port == 0) {
      logger::Log("khfddj", "Unable to parse number for", entry.name);
      continue;
    }
    logger::Log("uhjdjf", "listening on port", port);
    options_.parts->ServePort(root / entry.name);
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
