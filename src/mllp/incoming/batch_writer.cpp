/*
 * Stores a group of messages as numbered files and answers each message separately. WriteGroup
 * works in stages over the whole group: write under temporary names, flush the files, rename them,
 * flush their directories. A message that fails a stage gets its error as the answer and skips the
 * later ones. The numbers come from place, whose two counters are read from the disk once and then
 * kept in memory across calls.
 */
#include "mllp/incoming/batch_writer.h"

#include <iostream>
#include <set>
#include <system_error>
#include <utility>

#include "cloud/logwriter/logger.h"
#include "mllp/store/queue_layout.h"
#include "mllp/store/relay_root.h"
#include "platform/fileflush.h"

namespace mllp {
namespace {

void failWrite(const std::filesystem::path& temp, const errs::Error& err, std::string& answer) {
  // A failed removal is ignored so that the original error is the one logged and answered.
  std::error_code ignored;
  std::filesystem::remove(temp, ignored);
  logger::Log("sreygx", err.Text());
  answer = "sreygx: " + err.Text();
}

}  // namespace

BatchWriter::BatchWriter(std::filesystem::path batchPath) : batchPath_(std::move(batchPath)) {}

bool BatchWriter::place(Pending& slot, std::string& answer) {
  // If the lookup fails the counter stays negative, so the next message tries again.
  if (batchNum_ < 0) {
    auto [num, err] = lastDirNum(batchPath_);
    if (err) {
      logger::Log("ksajfh", err.Text());
      answer = "ksajfh: " + err.Text();
      return false;
    }
    batchNum_ = num;
  }
  slot.dir = FilesDir(batchPath_) / makeDirName(batchNum_);
  // A directory that cannot be made shows up as the write's failure.
  (void)ensureDir(slot.dir);
  if (lastMsgNum_ < 0) {
    auto [num, err] = lastFileNum(slot.dir);
    if (err) {
      logger::Log("jhrin", err.Text());
      answer = "jhrin: " + err.Text();
      return false;
    }
    std::cout << "Last File Num: " << num << std::endl;
    lastMsgNum_ = num;
  }
  ++lastMsgNum_;
  slot.final = slot.dir / makeMsgName(lastMsgNum_);
  slot.temp = slot.dir / makeTempMsgName(lastMsgNum_);
  // A failed write still uses its number up.
  if (lastMsgNum_ >= kMessagesPerBatch) {
    // The next message opens a new batch. Setting the counter to 0 rather than -1 makes it number
    // 1 without a look at the disk.
    ++batchNum_;
    lastMsgNum_ = 0;
  }
  return true;
}

std::vector<std::string> BatchWriter::WriteGroup(const std::vector<std::string>& msgs) {
  std::vector<std::string> answers(msgs.size());
  std::vector<Pending> written;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    // The later lists leave out failed messages, so each slot carries its position in msgs to
    // reach the right answer.
    Pending slot{i, {}, {}, {}};
    if (!place(slot, answers[i])) {
      continue;
    }
    if (errs::Error err = platform::WriteNewFile(slot.temp, msgs[i])) {
      failWrite(slot.temp, err, answers[i]);
      continue;
    }
    written.push_back(std::move(slot));
  }
  std::vector<std::filesystem::path> temps;
  for (const Pending& slot : written) {
    temps.push_back(slot.temp);
  }
  // Flushing the group together after all its writes costs about what one message alone would.
  if (errs::Error err = platform::FlushFiles(temps)) {
    // One result covers the whole list, so every written message is answered with the error, and
    // clearing the list keeps them from being renamed.
    for (const Pending& slot : written) {
      failWrite(slot.temp, err, answers[slot.index]);
    }
    written.clear();
  }
  std::vector<Pending> renamed;
  for (Pending& slot : written) {
    // Renaming waits for the flush, so a final name is not given to contents that may still be
    // lost.
    if (errs::Error err = platform::RenameFile(slot.temp, slot.final)) {
      failWrite(slot.temp, err, answers[slot.index]);
      continue;
    }
    renamed.push_back(std::move(slot));
  }
  // A set, so a group that straddles two batches flushes each directory once, however many
  // messages it holds.
  std::set<std::filesystem::path> dirs;
  for (const Pending& slot : renamed) {
    dirs.insert(slot.dir);
  }
  std::set<std::filesystem::path> unflushed;
  for (const std::filesystem::path& dir : dirs) {
    if (errs::Error err = platform::FlushDirectory(dir)) {
      logger::Log("sreygx", err.Text());
      unflushed.insert(dir);
    }
  }
  for (const Pending& slot : renamed) {
    // A message whose name may not survive a crash is not acknowledged; it stays queued, and the
    // sender's resend can only duplicate it.
    answers[slot.index] =
        unflushed.count(slot.dir) ? "sreygx: directory not flushed: " + slot.dir.string() : kStoredOkay;
  }
  return answers;
}

}  // namespace mllp
