#include "mllp/journal/journal_writer.h"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "cloud/logwriter/logger.h"
#include "cloud/mailbox/mailbox.h"
#include "mllp/journal/journal_line.h"

namespace mllp::journal {
namespace {

using Clock = std::chrono::steady_clock;

struct Recorded {
  Time at;
  Event event;
};
struct FlushRequest {
  std::function<void()> written;
};
struct Stop {};
using Request = std::variant<Recorded, FlushRequest, Stop>;

}  // namespace

class JournalWriter::Task {
 public:
  Task(platform::Disk& disk, std::filesystem::path dir, WriterOptions options)
      : disk_(disk), dir_(std::move(dir)), options_(std::move(options)), thread_([this] { serve(); }) {}

  ~Task() {
    mailbox_.Post(Stop{});
    thread_.join();
  }

  void Record(Event event) { mailbox_.Post(Recorded{options_.now(), std::move(event)}); }

  void Flush(std::function<void()> written) { mailbox_.Post(FlushRequest{std::move(written)}); }

 private:
  void serve() {
    (void)platform::MakeDirectories(disk_, dir_);  // a failure here is the first write's to report
    newDay(std::chrono::floor<std::chrono::days>(options_.now()));
    Clock::time_point nextTick = Clock::now() + options_.flushPeriod;
    bool stopped = false;
    while (!stopped) {
      if (Clock::now() >= nextTick) {
        write();
        nextTick = Clock::now() + options_.flushPeriod;
        continue;
      }
      std::optional<Request> r = mailbox_.TakeUntil(nextTick);
      if (!r) {
        continue;
      }
      if (auto* recorded = std::get_if<Recorded>(&*r)) {
        add(*recorded);
      } else if (auto* flush = std::get_if<FlushRequest>(&*r)) {
        write();
        flush->written();
      } else {
        stopped = true;
      }
    }
    write();
  }

  // A line goes into the pending batch of its own day; a new day writes out the last one's first.
  void add(const Recorded& r) {
    const std::chrono::sys_days day = std::chrono::floor<std::chrono::days>(r.at);
    if (day != pendingDay_) {
      write();
      newDay(day);
    }
    pending_ += EncodeLine(r.at, r.event);
    ++pendingLines_;
    if (pending_.size() >= options_.batchBytes) {
      write();
    }
  }

  void newDay(std::chrono::sys_days day) {
    pendingDay_ = day;
    file_ = dir_ / DayFileName(day);
    removeOldFiles(day);
  }

  void write() {
    if (pending_.empty()) {
      return;
    }
    errs::Error err = disk_.AppendFile(file_, pending_);
    if (err) {
      // A directory removed by hand, or not made at the start, is made again.
      if (!platform::MakeDirectories(disk_, dir_)) {
        err = disk_.AppendFile(file_, pending_);
      }
    }
    if (err) {
      if (lostLines_ == 0) {
        logger::Log("jrnlw1", "journal cannot be written, its lines are lost until it can:", err.Text());
      }
      lostLines_ += pendingLines_;
    } else if (lostLines_ > 0) {
      logger::Log("jrnlw2", "journal written again;", lostLines_, "lines were lost");
      lostLines_ = 0;
    }
    pending_.clear();
    pendingLines_ = 0;
  }

  // Keeps the files of the last keepDays days up to `today`; other files are left alone.
  void removeOldFiles(std::chrono::sys_days today) {
    auto [entries, err] = disk_.List(dir_);
    if (err) {
      return;  // no directory yet, or one that cannot be read: the writes will say so
    }
    const std::chrono::sys_days oldestKept = today - std::chrono::days(options_.keepDays - 1);
    for (const platform::DiskEntry& e : entries) {
      std::optional<std::chrono::sys_days> day = DayOfFileName(e.path.filename().string());
      if (!e.isDir && day && *day < oldestKept) {
        (void)disk_.Remove(e.path);  // one left behind goes at the next day's turn
      }
    }
  }

  platform::Disk& disk_;
  const std::filesystem::path dir_;
  const WriterOptions options_;
  mailbox::Mailbox<Request> mailbox_;

  // The task's own state.
  std::string pending_;
  int64_t pendingLines_ = 0;
  std::chrono::sys_days pendingDay_{};
  std::filesystem::path file_;
  // Lines lost since the journal last could be written; the failure was logged when this left 0.
  int64_t lostLines_ = 0;

  std::thread thread_;  // last, so it starts after everything it uses
};

errs::Error AppendNow(platform::Disk& disk, const std::filesystem::path& root, const Event& event) {
  const Time now = std::chrono::system_clock::now();
  const std::filesystem::path dir = JournalDir(root);
  if (errs::Error err = platform::MakeDirectories(disk, dir)) {
    return err;
  }
  return disk.AppendFile(dir / DayFileName(now), EncodeLine(now, event));
}

JournalWriter::JournalWriter(platform::Disk& disk, std::filesystem::path dir, WriterOptions options)
    : task_(std::make_unique<Task>(disk, std::move(dir), std::move(options))) {}

JournalWriter::~JournalWriter() = default;

void JournalWriter::Record(Event event) { task_->Record(std::move(event)); }

void JournalWriter::Flush(std::function<void()> written) { task_->Flush(std::move(written)); }

void JournalWriter::Flush() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> written = done->get_future();
  task_->Flush([done] { done->set_value(); });
  written.wait();
}

}  // namespace mllp::journal
