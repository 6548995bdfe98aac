// The journal's writer: a task of its own that takes recorded events from its mailbox and appends
// their lines to the day's file, in batches, with the logs' cadence. Record only stamps the time and
// posts, so a caller never waits for the disk; a journal that cannot be written is logged (once,
// and once more when it can be written again) and its lines are lost, which the queue, the truth
// about every message, never notices.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "mllp/journal/journal.h"
#include "mllp/store/settings_keys.h"
#include "platform/disk.h"

namespace mllp::journal {

struct WriterOptions {
  // As the log writer's: lines reach the file at most this long after they were recorded.
  std::chrono::milliseconds flushPeriod = std::chrono::seconds(10);
  // Lines are written sooner once this many bytes wait, so a burst holds no more than this in memory.
  size_t batchBytes = size_t{1} << 20;
  // How many days of files are kept, today's included (the setting journalDays).
  int64_t keepDays = settings::kJournalDays.fallback;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class JournalWriter : public Journal {
 public:
  // Starts the task, which makes `dir` when missing and removes the files past keepDays. `disk`
  // must outlive the writer.
  JournalWriter(platform::Disk& disk, std::filesystem::path dir, WriterOptions options);
  // Writes what it holds, then ends the task.
  ~JournalWriter() override;
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;

  void Record(Event event) override;
  // Writes every line recorded before the call without waiting for the period; `written` is called
  // once they are written (or found unwritable), on the writer's task. Never waits itself.
  void Flush(std::function<void()> written);
  // The same, returning once they are written.
  void Flush();

 private:
  class Task;
  std::unique_ptr<Task> task_;
};

}  // namespace mllp::journal
