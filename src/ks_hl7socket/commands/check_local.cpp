// The checks of this machine: the relay root and its queue, the ports, and what waits to be uploaded.
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstring>
#include <ctime>
#include <system_error>

#include "ks_hl7socket/commands/checks.h"
#include "mllp/incoming/batcher.h"
#include "mllp/incoming/port_socket.h"
#include "mllp/incoming/tls_port.h"
#include "mllp/store/queue_reader.h"
#include "mllp/store/queue_layout.h"
#include "mllp/store/settings_keys.h"
#include "platform/probe.h"
#include "platform/tls.h"

namespace ks_hl7socket::checks {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kQueueMultiple = 10;  // free space wanted: this many times the queue, at least 1 GiB
constexpr int64_t kCertificateWarnDays = 30;

std::string sizeText(uint64_t bytes) {
  char text[32];
  if (bytes >= kGiB) {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / kGiB);
  } else if (bytes >= (1 << 20)) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  } else {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  }
  return text;
}

// Formats in UTC, so the text does not depend on this machine's time zone: 0 gives "1970-01-01
// 00:00 UTC".
std::string dateText(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
#if defined(_WIN32)
  // The Windows function takes its arguments in the opposite order to gmtime_r.
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &utc);
  return text;
}

// ---- Relay root and queue -----------------------------------------------------------------------

void checkWritable(const CheckEnv& env, Lines& lines) {
  platform::Disk& disk = *env.disk;
  const fs::path probe = env.root / ".check-probe";
  // Writes a real, empty file, because permission bits alone would not show a read-only mount or a
  // refusing access list.
  errs::Error err = disk.WriteNewFile(probe, "", platform::FileAccess::kOwnerOnly);
  if (!err) {
    // err now holds the outcome of the removal, so a root that accepts files but does not let them
    // be deleted fails as well.
    err = disk.Remove(probe);
  }
  if (err) {
    Add(lines, "relay root", CheckResult::kFail, errs::PathText(env.root) + " is not writable: " + err.Text(),
        "give the relay's account the right to write there (Linux: chown -R ks_hl7socket: the directory; "
        "Windows: SYSTEM needs full control); " +
            std::string(kRunAsRelay));
    return;
  }
  Add(lines, "relay root", CheckResult::kOk, errs::PathText(env.root) + " exists and is writable");
}

// Adds up the message files of every batch of the given ports. A file whose size cannot be read,
// for instance because it has gone since the listing, counts as 0, and listing errors are dropped,
// so the sum is an estimate and not a check in itself.
uint64_t queuedBytes(platform::Disk& disk, const std::vector<fs::path>& ports) {
  uint64_t bytes = 0;
  for (const fs::path& port : ports) {
    for (const fs::path& batch : mllp::getBatchPaths(port, disk).first) {
      for (const fs::path& file : mllp::getMsgFiles(batch, disk).first) {
        auto [size, err] = disk.FileSize(file);
        bytes += err ? 0 : static_cast<uint64_t>(size);
      }
    }
  }
  return bytes;
}

void checkFreeSpace(const CheckEnv& env, const std::vector<fs::path>& ports, Lines& lines) {
  std::error_code ec;
  // The overload with an error code does not throw; a file system that cannot be measured gives a
  // warning and the other checks go on.
  const fs::space_info space = fs::space(env.root, ec);
  if (ec) {
    Add(lines, "free space", CheckResult::kWarn, "cannot be told: " + ec.message());
    return;
  }
  const uint64_t queue = queuedBytes(*env.disk, ports);
  // The floor of 1 GiB decides for small queues: 50 MiB queued would ask for 500 MiB, so 1 GiB is
  // wanted. With 300 MiB queued it is 3000 MiB, shown as "2.9 GiB".
  const uint64_t wanted = std::max(kGiB, kQueueMultiple * queue);
  const std::string text = sizeText(space.available) + " free for the queue of " + sizeText(queue);
  // `available` is the space an unprivileged process may use, which can be less than what is free
  // on the disk.
  if (space.available < wanted) {
    Add(lines, "free space", CheckResult::kWarn, text + ", less than " + sizeText(wanted),
        "free space on that file system: with the disk full the relay refuses every message");
    return;
  }
  Add(lines, "free space", CheckResult::kOk, text);
}

void checkQueueDir(const CheckEnv& env, const fs::path& port, bool forceEachFile, Lines& lines) {
  const std::string name = "files " + port.filename().string();
  const fs::path files = mllp::FilesDir(port);
  std::error_code ec;
  // An error while looking also counts as no directory, since is_directory then answers false.
  if (!fs::is_directory(files, ec)) {
    Add(lines, name, CheckResult::kFail, "no " + errs::PathText(files),
        "create that directory, or restart the relay, which makes it: until then upload checks fail on this port");
    return;
  }
  // Asked only once the directory is known to exist. The reason in choice.why goes into both
  // findings below, so the installer sees how files are flushed even when the file system draws a
  // warning.
  const platform::FlushChoice choice = platform::ChooseFlush(env.disk->Facts(files), forceEachFile);
  if (platform::OnNetworkOrFuse(files)) {
    Add(lines, name, CheckResult::kWarn, "on a network or FUSE file system; flushes " + choice.why,
        "keep the relay root on a local disk: such a file system may lose a message after its ACK");
    return;
  }
  Add(lines, name, CheckResult::kOk, "flushes " + choice.why);
}

// ---- Ports --------------------------------------------------------------------------------------

struct PortDir {
  fs::path path;
  int64_t number = 0;
};

// The port directories the relay would serve, and lines for names it would not.
std::vector<PortDir> portDirs(const CheckEnv& env, Lines& lines) {
  std::vector<PortDir> dirs;
  for (const mllp::QueueEntry& e : mllp::ListSorted(*env.disk, env.root).first) {
    // Other files and directories in the root are passed over without a line; only a name in the
    // port form with an unusable number is reported.
    if (!e.isDir || !mllp::IsPortName(e.name)) {
      continue;
    }
    const int64_t number = mllp::PortNumberFromDirName(e.name);
    // The range also protects the casts to uint16_t in checkPortFree, where 70000 would silently
    // become 4464.
    if (number < 1 || number > 65535) {
      Add(lines, "port " + e.name, CheckResult::kFail, "the name gives no port from 1 to 65535; it is not served",
          "rename the directory portN, N the TCP port (e.g. port2575)");
      continue;
    }
    dirs.push_back({e.path, number});
  }
  // With no usable port directory the default port stands in, so there is at least one port to
  // probe. Its directory need not exist: checkPortTls then finds no TLS directory and adds
  // nothing.
  if (dirs.empty()) {
    dirs.push_back({env.root / mllp::makePortDirName(mllp::kDefaultPort), mllp::kDefaultPort});
  }
  return dirs;
}

void checkPortFree(const CheckEnv& env, const PortDir& port, Lines& lines) {
  const std::string name = "port " + std::to_string(port.number);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  // Opens the port for real, because only that shows both a port already taken and a missing right
  // to open it.
  const asio::error_code ec = mllp::openEveryInterface(acceptor, static_cast<uint16_t>(port.number));
  asio::error_code ignored;
  // Closed at once, so the check holds the port no longer than needed. The close error is dropped
  // because ec already has the answer.
  acceptor.close(ignored);
  if (!ec) {
    Add(lines, name, CheckResult::kOk, "free");
    return;
  }
  // Only a port in use has a holder to look for; any other error is reported as it is.
  if (ec != asio::error::address_in_use) {
    Add(lines, name, CheckResult::kFail, "cannot be opened: " + ec.message(),
        "ports below 1024 need privileges the relay's account lacks: serve another port by renaming the directory");
    return;
  }
  // A status file that cannot be read becomes "no state", and the liveness function has to judge
  // without one.
  const std::optional<mllp::RelayState> relay = [&]() -> std::optional<mllp::RelayState> {
    auto [state, err] = mllp::ReadStatusFile(*env.disk, env.root / mllp::kStatusFileName);
    return err ? std::nullopt : std::optional<mllp::RelayState>(state);
  }();
  const Liveness live = env.liveness(relay);
  const std::optional<platform::ProcessInfo> holder = platform::ListeningProcess(static_cast<uint16_t>(port.number));
  // A port in use is fine when the relay itself holds it. The relay must be running, and the
  // system must either name no holder or name the pid in the status file: with pid 812 in the
  // file, holder 812 is fine, while holder 990 falls through to the failure below.
  if (live.running && (!holder || (relay && holder->pid == relay->pid))) {
    Add(lines, name, CheckResult::kOk, "held by the running relay (" + live.how + ")");
    return;
  }
  std::string who =
      holder ? "process " + std::to_string(holder->pid) + (holder->program.empty() ? "" : " (" + holder->program + ")")
             : "another program (the system does not say which)";
  Add(lines, name, CheckResult::kFail, "in use, held by " + who,
      "stop that program, or serve another port by renaming the port directory");
}

void checkPortTls(const CheckEnv& env, const PortDir& port, Lines& lines) {
  std::error_code ec;
  // A port without the TLS directory gets no TLS line at all, neither good nor skipped.
  if (!fs::exists(port.path / mllp::kTlsDir, ec)) {
    return;
  }
  const std::string name = "tls " + std::to_string(port.number);
  auto [tls, err] = mllp::TlsPort::Open(port.path);
  // This err is plain text, and empty means success. `tls` is read only after this test.
  if (!err.empty()) {
    Add(lines, name, CheckResult::kFail, err,
        "replace the files in " + errs::PathText(port.path / mllp::kTlsDir) +
            " (the README's TLS section); the "
            "relay does not start with them");
    return;
  }
  const platform::TlsIdentityFacts facts = platform::DescribeTlsIdentity(*tls.Current());
  const int64_t now = mllp::UnixSeconds(env.now());
  // Whole days, with the fraction cut off: 29 days and 23 hours give 29 and warn, exactly 30 days
  // do not. A certificate past its date gives 0 or less, so it lands in the warning too.
  const int64_t daysLeft = (facts.notAfter - now) / 86400;
  std::string text = "subject " + facts.subject + "; names " + (facts.names.empty() ? "none" : Joined(facts.names)) +
                     "; issuer " + facts.issuer + "; expires " + dateText(facts.notAfter) + " (in " +
                     std::to_string(daysLeft) + " days); mutual TLS " + (facts.checksClients ? "on" : "off");
  if (daysLeft < kCertificateWarnDays) {
    Add(lines, name, CheckResult::kWarn, text,
        "renew the certificate before it expires: the port then refuses to start");
    return;
  }
  Add(lines, name, CheckResult::kOk, text);
}

}  // namespace

void CheckRelayRoot(const CheckEnv& env, const SettingsFound& settings, Lines& lines) {
  std::error_code ec;
  // A missing root ends this check, since everything below looks inside it. A root that is merely
  // not writable does not: free space and queue directories still get their lines.
  if (!fs::is_directory(env.root, ec)) {
    Add(lines, "relay root", CheckResult::kFail, "no directory " + errs::PathText(env.root),
        "create it beside the program (the relay makes it at its first start)");
    return;
  }
  checkWritable(env, lines);
  const std::vector<fs::path> ports = mllp::getPortDirs(env.root, *env.disk).first;
  checkFreeSpace(env, ports, lines);
  // The map is null when the settings could not be read; it is tested first, and the option then
  // counts as off.
  const bool forceEachFile = settings.map && mllp::settings::Boolean(settings.map, mllp::settings::kFlushEachFile);
  for (const fs::path& port : ports) {
    checkQueueDir(env, port, forceEachFile, lines);
  }
}

void CheckPorts(const CheckEnv& env, Lines& lines) {
  // portDirs finishes its listing before the first port is probed, so lines about unusable names
  // come ahead of those for the ports.
  for (const PortDir& port : portDirs(env, lines)) {
    checkPortFree(env, port, lines);
    checkPortTls(env, port, lines);
  }
}

void CheckQueue(const CheckEnv& env, const SettingsFound& settings, Lines& lines) {
  // The figures come from the status command's own GatherStatus, given this check's clock and
  // liveness, so both commands count the queue in the same way.
  StatusSources sources;
  sources.liveness = env.liveness;
  sources.now = env.now;
  // The settings this check has already read; none when they could not be read.
  sources.readSettings = [&settings](const std::filesystem::path&) -> errs::Result<ezjson::JsonMap> {
    // A null map is replaced by an empty one, so GatherStatus gets a map it can look keys up in.
    // The lambda holds `settings` by reference, which is fine while it is called within this
    // function.
    return {settings.map ? settings.map : ezjson::NewMap(), errs::Error()};
  };
  const StatusReport report = GatherStatus(env.root, *env.disk, sources);
  for (const PortQueue& q : report.ports) {
    std::string text = std::to_string(q.queued) + " messages waiting";
    // A time of 0 means there is no oldest message to speak of. Otherwise the age is in whole
    // minutes, rounded down: 150 seconds give "2 min". Waiting messages are reported as fine
    // however many there are.
    if (q.oldestAt != 0) {
      text += ", the oldest " + std::to_string((report.now - q.oldestAt) / 60) + " min old";
    }
    Add(lines, "queue " + q.name, CheckResult::kOk, text);
  }
  // Both cases are good news and differ only in the text; the short-circuit keeps lastError from
  // being read without a relay state.
  if (!report.relay || report.relay->lastError.empty()) {
    Add(lines, "last upload error", CheckResult::kOk, report.relay ? "none recorded" : "the relay has not run yet");
    return;
  }
  // An error text can still be recorded after uploads work again, so the result of the last check
  // decides: only "failed" makes this a warning with advice.
  const bool stillFailing = report.relay->lastCheckResult == "failed";
  Add(lines, "last upload error", stillFailing ? CheckResult::kWarn : CheckResult::kOk,
      report.relay->lastError + (stillFailing ? "" : " (uploads have worked since)"),
      stillFailing ? "the checks above name the cause; the relay's log has each attempt" : "");
}

}  // namespace ks_hl7socket::checks
