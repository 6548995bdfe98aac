// What the relay task starts: the log writer, one batcher and listener per port directory, and the
// uploader.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace mllp {

// The parts the relay task starts, kept behind one seam so the task's own logic is tested alone.
class RelayParts {
 public:
  virtual ~RelayParts() = default;
  // Makes a rolling log writer in `dir` the process-wide logger's output.
  virtual void UseLogWriter(const std::filesystem::path& dir, const std::string& prefix, bool echo,
                            const std::string& header) = 0;
  // Starts the batcher of the port directory and serves its port.
  virtual void ServePort(const std::filesystem::path& portDir) = 0;
  virtual void StartUploader(const std::filesystem::path& root) = 0;
};

// The real parts: log writer, message batchers with their listeners, and the uploader.
std::unique_ptr<RelayParts> NewRelayParts();

}  // namespace mllp
