// What the relay task starts: the log writer, the status task and the journal, one batcher and
// listener per port directory, the uploader and the status endpoint.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/disk.h"

namespace mllp {

// Closes a served port and its connections; `closed` is called once, when none of them is left.
using PortCloser = std::function<void(std::function<void()> closed)>;

// The parts the relay task starts, kept behind one seam so the task's own logic is tested alone.
class RelayParts {
 public:
  virtual ~RelayParts() = default;
  // The disk the relay task lays out the root and finds the ports on, as the parts do.
  virtual platform::Disk& Disk() = 0;
  // Makes a rolling log writer in `dir` the process-wide logger's output.
  virtual void UseLogWriter(const std::filesystem::path& dir, const std::string& prefix, bool echo,
                            const std::string& header) = 0;
  // Starts the status task, which keeps `root`/status.json, and the message journal in
  // `root`/journal, before anything reports to them.
  virtual void KeepStatus(const std::filesystem::path& root) = 0;
  // Starts the batcher of the port directory and serves its port; `listening` is called once, when
  // the port takes connections. The answer closes the port.
  virtual PortCloser ServePort(const std::filesystem::path& portDir, std::function<void()> listening) = 0;
  virtual void StartUploader(const std::filesystem::path& root) = 0;
  // Serves the status page and metrics on the setting statusAddress, once every port is served.
  virtual void ServeStatus(const std::filesystem::path& root) = 0;
  // Asks the journal to write the lines it holds now rather than at its period, which a stop does
  // not outlast; `written` is called once, when they are written (at once without a journal).
  // Never waits itself.
  virtual void FlushJournal(std::function<void()> written) = 0;
};

// The real parts: log writer, status task, message batchers with their listeners, and the uploader.
std::unique_ptr<RelayParts> NewRelayParts();

}  // namespace mllp
