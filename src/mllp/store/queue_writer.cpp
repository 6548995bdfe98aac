/*
 * Stores groups of messages as numbered files in batch directories and answers each message once
 * its outcome on the disk is known. The first WriteGroup call learns the last used numbers from
 * the disk and picks a way of flushing. Each group is then cut into runs that fit one batch, and a
 * run goes through temporary files, a data flush, renames and a directory flush, in that order.
 * The counters and the directory-ready flag carry over from one run to the next.
 */
#include "mllp/store/queue_writer.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "cloud/logwriter/logger.h"
#include "mllp/store/queue_layout.h"
#include "mllp/store/relay_root.h"

namespace mllp {

BatchWriter::BatchWriter(platform::Disk& disk, std::filesystem::path portDir, BatchWriterOptions options)
    : portDir_(std::move(portDir)), disk_(disk), options_(std::move(options)) {}

bool BatchWriter::start(std::string& answer) {
  auto [batchNum, dirErr] = lastDirNum(disk_, portDir_);
  if (dirErr) {
    logger::Log("ksajfh", dirErr.Text());
    answer = "ksajfh: " + dirErr.Text();
    return false;
  }
  std::filesystem::path dir = FilesDir(portDir_) / makeDirName(batchNum);
  if (errs::Error err = ensureDir(dir, disk_)) {
    logger::Log("jhrin", err.Text());
    answer = "jhrin: " + err.Text();
    return false;
  }
  // Held messages count too: with message 4 queued and message 9 held in batch 1, the next one
  // must become 10, or the held one would come back to a taken name.
  auto [msgNum, fileErr] = lastUsedFileNum(disk_, portDir_, batchNum);
  if (fileErr) {
    logger::Log("jhrin", fileErr.Text());
    answer = "jhrin: " + fileErr.Text();
    return false;
  }
  std::cout << "Last File Num: " << msgNum << std::endl;
  platform::FlushChoice choice = chooseFlush();
  logger::Log("queue", FilesDir(portDir_).string(), "flushes", choice.why);
  flushMode_ = choice.mode;
  // Set only after every step that can fail, so batchNum_ stays -1 on an error and the next group
  // tries the start again.
  batchNum_ = batchNum;
  lastMsgNum_ = msgNum;
  batchDirReady_ = true;
  return true;
}

platform::FlushChoice BatchWriter::chooseFlush() {
  const std::filesystem::path files = FilesDir(portDir_);
  platform::FlushChoice choice =
      platform::ChooseFlush(disk_.Facts(files), options_.flushEachFile && options_.flushEachFile());
  if (choice.mode != platform::FlushMode::kWholeFileSystem) {
    return choice;
  }
  auto [handle, err] = disk_.OpenFileSystemFlush(files);
  // Falling back here means whole-file-system mode is returned only with fileSystemFlush_ set,
  // which writeFlushed relies on when it dereferences the handle.
  if (err) {
    return {platform::FlushMode::kEachFile, "each file (no handle for syncfs: " + err.Text() + ")"};
  }
  fileSystemFlush_ = std::move(handle);
  return choice;
}

std::vector<std::string> BatchWriter::WriteGroup(const std::vector<std::string>& msgs,
                                                 std::vector<std::string>* files) {
  std::vector<std::string> answers(msgs.size());
  std::vector<std::string> names(msgs.size());
  std::string failed;
  if (batchNum_ < 0 && !start(failed)) {
    answers.assign(msgs.size(), failed);
    return answers;
  }
  for (std::size_t first = 0; first < msgs.size();) {
    // A batch takes messages up to number 1000; one found fuller on the disk takes one more.
    std::size_t room = static_cast<std::size_t>(std::max<int64_t>(1, kMessagesPerBatch - lastMsgNum_));
    // With lastMsgNum_ at 998 and four messages, room is 2: the first run takes 999 and 1000, the
    // second takes 1 and 2 of the next batch. A last number of 1000 learned at the start gives
    // room 1, so one message becomes 1001 before the batch changes.
    std::size_t count = std::min(room, msgs.size() - first);
    writeRun(msgs, first, count, answers, names);
    first += count;
  }
  if (files) {
    *files = std::move(names);
  }
  return answers;
}

void BatchWriter::writeRun(const std::vector<std::string>& msgs, std::size_t first, std::size_t count,
                           std::vector<std::string>& answers, std::vector<std::string>& files) {
  // Taken before batchNum_ may advance below, so the run's files still go into the batch it was
  // sized for.
  const std::filesystem::path dir = FilesDir(portDir_) / makeDirName(batchNum_);
  std::vector<Pending> slots;
  for (std::size_t i = first; i < first + count; ++i) {
    // A failed write still uses its number up.
    ++lastMsgNum_;
    slots.push_back({i, dir / makeTempMsgName(lastMsgNum_), dir / makeMsgName(lastMsgNum_)});
  }
  if (lastMsgNum_ >= kMessagesPerBatch) {
    ++batchNum_;
    lastMsgNum_ = 0;
  }
  // Reads lastMsgNum_ when called: 0 means the counters already point at a new batch, whose
  // directory the next run has to make.
  auto finish = [&](bool batchWritten) { batchDirReady_ = batchWritten && lastMsgNum_ != 0; };

  if (!batchDirReady_) {
    if (errs::Error err = ensureDir(dir, disk_)) {
      logger::Log("sreygx", err.Text());
      for (const Pending& slot : slots) {
        answers[slot.index] = "sreygx: " + err.Text();
      }
      return finish(false);
    }
  }
  std::vector<Pending> renamed;
  // Only slots whose data is already flushed come back, so a rename here never gives a msg name to
  // unflushed content.
  for (Pending& slot : writeFlushed(std::move(slots), msgs, answers)) {
    if (errs::Error err = disk_.Rename(slot.temp, slot.final)) {
      fail(slot, err, answers);
      continue;
    }
    renamed.push_back(std::move(slot));
  }
  errs::Error dirErr = renamed.empty() ? errs::Error() : disk_.FlushDirectory(dir);
  if (dirErr) {
    logger::Log("sreygx", dirErr.Text());
  }
  for (const Pending& slot : renamed) {
    // A message whose name may not survive a crash is not acknowledged; it stays queued, and the
    // sender's resend can only duplicate it.
    answers[slot.index] = dirErr ? "sreygx: directory not flushed: " + dir.string() : kStoredOkay;
    if (!dirErr) {
      files[slot.index] = dir.filename().string() + "/" + slot.final.filename().string();
    }
  }
  // Anything that failed may mean the directory is gone: the next group makes sure of it again.
  finish(renamed.size() == count && !dirErr);
}

std::vector<BatchWriter::Pending> BatchWriter::writeFlushed(std::vector<Pending> slots,
                                                            const std::vector<std::string>& msgs,
                                                            std::vector<std::string>& answers) {
  const platform::FileAccess access = platform::FileAccess::kShared;
  // A single message takes the per-file path in either mode, as there is nothing to share.
  const bool shareOneFlush = flushMode_ == platform::FlushMode::kWholeFileSystem && slots.size() > 1;
  std::vector<Pending> written;
  for (Pending& slot : slots) {
    // Without a shared flush, each file is flushed through the handle that wrote it.
    const std::string& text = msgs[slot.index];
    if (errs::Error err = shareOneFlush ? disk_.WriteNewFile(slot.temp, text, access)
                                        : disk_.WriteFlushedFile(slot.temp, text, access)) {
      fail(slot, err, answers);
      continue;
    }
    written.push_back(std::move(slot));
  }
  if (errs::Error err = shareOneFlush && !written.empty() ? fileSystemFlush_->Flush() : errs::Error()) {
    // Whose data the failed write-back held is not known: none of the group counts as stored.
    for (const Pending& slot : written) {
      fail(slot, err, answers);
    }
    written.clear();
  }
  return written;
}

// Also reached after a failed rename or shared flush, when the temporary file is fully written and
// would otherwise stay behind in the batch directory.
void BatchWriter::fail(const Pending& slot, const errs::Error& err, std::vector<std::string>& answers) {
  (void)disk_.Remove(slot.temp);  // the write's own failure is the one to report
  logger::Log("sreygx", err.Text());
  answers[slot.index] = "sreygx: " + err.Text();
}

}  // namespace mllp
