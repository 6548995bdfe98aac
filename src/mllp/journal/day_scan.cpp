/*
 * Reads day files backwards on several threads and delivers the picked lines on the caller's
 * thread in the order of the files. Each reading thread takes a file's index from the Handover,
 * scans it with its own BackwardReader and puts the picked lines into that file's slot, while
 * PickInOrder() empties the slots one after another. One mutex and one condition variable cover
 * all slots and the stop flag. At the end or at a failure, Stop() releases waiting readers so that
 * they can be joined.
 */
#include "mllp/journal/day_scan.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

namespace mllp::journal {
namespace {

// Hands picked lines from the reading threads to the caller's thread, file by file.
class Handover {
 public:
  Handover(size_t files, size_t heldBytes) : slots_(files), heldBytes_(heldBytes) {}

  // The next file to read, or none when all are taken or the reading stopped.
  std::optional<size_t> NextFile() {
    std::lock_guard lock(mutex_);
    if (stopped_ || next_ == slots_.size()) {
      return std::nullopt;
    }
    // Indices go out in order, so the file the caller waits for is taken before later ones;
    // readers held up on later files cannot keep it from being read.
    return next_++;
  }

  // Moves `picked` to the lines of file `i`, waiting while too many of them are held; false when
  // the reading stopped.
  bool Put(size_t i, std::vector<PickedLine>& picked) {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[i];
    // The limit is tested before adding, so one call may exceed it: a slot just below 4 MiB still
    // accepts the whole run. The limit must be at least 1, or even an empty slot would make the
    // reader wait.
    changed_.wait(lock, [&] { return stopped_ || slot.bytes < heldBytes_; });
    if (stopped_) {
      return false;
    }
    for (PickedLine& p : picked) {
      slot.bytes += p.line.size();
      slot.lines.push_back(std::move(p));
    }
    picked.clear();
    // Readers and the caller wait on the same condition, so notify_one could wake a thread that
    // has nothing to do.
    changed_.notify_all();
    return true;
  }

  void Finish(size_t i, errs::Error err) {
    std::lock_guard lock(mutex_);
    slots_[i].done = true;
    slots_[i].err = std::move(err);
    changed_.notify_all();
  }

  struct Taken {
    std::deque<PickedLine> lines;
    bool last = false;  // the file is read: no more lines of it will come
    errs::Error err;
  };

  // The lines of file `i` put since the last call, once there are some or the file is read.
  Taken Take(size_t i) {
    std::unique_lock lock(mutex_);
    Slot& slot = slots_[i];
    // Does not look at stopped_: the caller's thread is also the one that stops, after its last
    // Take().
    changed_.wait(lock, [&] { return !slot.lines.empty() || slot.done; });
    Taken taken{std::move(slot.lines), slot.done, slot.err};
    slot.lines.clear();
    slot.bytes = 0;
    changed_.notify_all();
    return taken;
  }

  void Stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  struct Slot {
    std::deque<PickedLine> lines;
    size_t bytes = 0;
    bool done = false;
    errs::Error err;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  const size_t heldBytes_;
  size_t next_ = 0;
  bool stopped_ = false;
};

void readFiles(platform::Disk& disk, const std::vector<DayFile>& files, const ScanOptions& options,
               const std::function<void(std::string_view, std::vector<PickedLine>&)>& pick, Handover& handover) {
  BackwardReader reader(options.chunkBytes);
  std::vector<PickedLine> picked;
  while (std::optional<size_t> i = handover.NextFile()) {
    errs::Error err = reader.Scan(disk, files[*i].path, files[*i].size, [&](std::string_view lines) {
      pick(lines, picked);
      // False when the reading stopped, which ends the scan without an error; NextFile() then
      // answers none, so lines left in `picked` go nowhere.
      return picked.empty() || handover.Put(*i, picked);
    });
    handover.Finish(*i, std::move(err));
  }
}

}  // namespace

// Each chunk is read in front of the cut line's beginning carried from the chunk after it. With
// "a\nbb\nc\n" and chunks of 4, the first read gives "b\nc\n": "c\n" is handed over and "b\n"
// carried. The second reads "a\nb" before it and hands over "a\nbb\n".
errs::Error BackwardReader::Scan(platform::Disk& disk, const std::filesystem::path& file, int64_t size,
                                 const std::function<bool(std::string_view lines)>& each) {
  size_t carried = 0;  // the cut line's beginning, at the buffer's start
  for (int64_t end = size; end > 0;) {
    const size_t n = static_cast<size_t>(std::min(static_cast<int64_t>(chunk_), end));
    const int64_t start = end - static_cast<int64_t>(n);
    if (buffer_.size() < n + carried) {
      buffer_.resize(n + carried);
    }
    // Must precede the read, which overwrites the buffer's start. The carried piece may be longer
    // than the chunk, so the two ranges can overlap.
    std::memmove(buffer_.data() + n, buffer_.data(), carried);
    auto [got, err] = disk.ReadRange(file, start, std::span<char>(buffer_.data(), n));
    if (err) {
      return err;
    }
    if (got < n) {
      return errs::Error::New("read " + errs::PathText(file) + ": the file shrank while it was read");
    }
    const std::string_view data(buffer_.data(), n + carried);
    size_t whole = 0;  // where the first line wholly in `data` begins
    // Unless the chunk starts the file, its first line is carried even when it happens to be
    // whole, as the byte before it has not been read.
    if (start > 0) {
      const size_t feed = data.find('\n');
      whole = feed == std::string_view::npos ? data.size() : feed + 1;
      if (whole > kLongestLine) {
        return errs::Error::New("read " + errs::PathText(file) + ": no line break in the " + std::to_string(whole) +
                                " bytes from byte " + std::to_string(start) + "; the file is damaged");
      }
    }
    carried = whole;
    end = start;
    if (whole < data.size() && !each(data.substr(whole))) {
      break;
    }
  }
  return errs::Error();
}

errs::Error PickInOrder(platform::Disk& disk, const std::vector<DayFile>& files, const ScanOptions& options,
                        const std::function<void(std::string_view lines, std::vector<PickedLine>& picked)>& pick,
                        const std::function<void(PickedLine&& line)>& take) {
  Handover handover(files.size(), options.heldBytes);
  std::vector<std::thread> readers;
  const size_t wanted = std::min(files.size(), static_cast<size_t>(std::max(options.threads, 1)));
  std::string cannotStart;
  // A thread that cannot start ends the attempts, but those already running suffice: the order of
  // the lines does not depend on their number.
  while (readers.size() < wanted && cannotStart.empty()) {
    try {
      readers.emplace_back([&] { readFiles(disk, files, options, pick, handover); });
    } catch (const std::system_error& e) {
      cannotStart = e.what();
    }
  }
  errs::Error err;
  if (readers.empty() && !files.empty()) {
    err = errs::Error::New("no thread to read the journal with: " + cannotStart);
  }
  for (size_t i = 0; i < files.size() && !err; ++i) {
    for (bool last = false; !last && !err;) {
      Handover::Taken taken = handover.Take(i);
      for (PickedLine& line : taken.lines) {
        take(std::move(line));
      }
      last = taken.last;
      // Lines put before a failure have been taken by now. A failure in a later file shows when
      // its turn comes, so the answer is the first in file order, not in time.
      err = std::move(taken.err);
    }
  }
  // Before the joins: a reader waiting in Put() for room would otherwise never end. The joins come
  // before returning because the readers use this function's locals.
  handover.Stop();
  for (std::thread& reader : readers) {
    reader.join();
  }
  return err;
}

}  // namespace mllp::journal
