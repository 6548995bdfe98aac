// The rolling log writer: a byte sink that collects what is written to it and appends it every ten
// seconds to the file of the current day in its directory, keeping at most five such files, with
// bare line feeds turned into CR LF and, as an option, everything echoed to the console.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/errs/errors.h"
#include "cloud/logwriter/logger.h"
#include "platform/clock.h"

namespace logwriter {

struct Options {
  std::chrono::milliseconds flushPeriod = std::chrono::seconds(10);
  // The moment whose local day names the file that a flush writes to; read at flush time.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Called when a flush finds the local day changed: the zone is read afresh then, so that the
  // files follow a changed zone from the next day on.
  std::function<void()> reloadZone = platform::ReloadLocalZone;
  // Where echoed writes and flush failures are printed; the standard output stream when empty.
  std::function<void(std::string_view)> print;
};

class LogWriter {
 public:
  // Starts the serving task; the directory need not exist yet.
  LogWriter(std::filesystem::path dir, std::string prefix, bool echoFmt, std::string appNameAndVersion, Options opts);
  // Closes the writer and waits until what it had accepted is in the file and printed.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Hands `b` to the serving task and returns once it holds a copy, never waiting for the disk or
  // the console. Answers (0, "Log writer is closed") once the writer is closed.
  errs::Result<size_t> Write(std::string_view b);
  // Stops accepting writes; what is pending still reaches the file.
  errs::Error Close();
  // Returns once everything accepted before the call is in the file and every print queued by then
  // is done, with the first error of the flushes it waited for. For a process about to end
  // without running destructors.
  errs::Error Flush();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<LogWriter> NewLogWriter(std::filesystem::path dir, std::string prefix, bool echoFmt,
                                        std::string appNameAndVersion, Options opts = {});

// Makes `writer` usable as the process-wide text logger's output.
std::shared_ptr<logger::Output> LoggerOutput(std::shared_ptr<LogWriter> writer);

}  // namespace logwriter
