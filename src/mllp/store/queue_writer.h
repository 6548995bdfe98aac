// The batching task's work: numbering messages into the on-disk queue and storing them durably.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk.h"

namespace mllp {

// The answer for a message that is on the disk under its msg name.
inline constexpr const char* kStoredOkay = "Okay";

struct BatchWriterOptions {
  // Asked once, when the writer starts: whether the operator forces a flush of each file.
  std::function<bool()> flushEachFile{};
};

// Owns one port's batch and message numbers. Not thread-safe: one batching task drives it.
class BatchWriter {
 public:
  // Stores into the port directory `portDir` on `disk`.
  BatchWriter(platform::Disk& disk, std::filesystem::path portDir, BatchWriterOptions options = {});

  // Stores the messages in order under consecutive numbers and answers each with "Okay" or an error
  // text. A message is written under a name not beginning with "msg", flushed, renamed to its msg
  // name and its directory flushed before it is answered "Okay", so an acknowledged message
  // survives a crash and the uploader never sees a partial one. The group shares the flushes.
  //
  // Invariant: a batch directory is finished (every message of the group in it renamed and the
  // directory flushed) before the next one is made. The scanner prunes empty batches other than
  // the newest, so a batch it may prune never holds a message still being written.
  //
  // `files`, when given, gets the name under the port's files directory of each message answered
  // "Okay" ("batch000000007/msg000000042"), empty for the others.
  std::vector<std::string> WriteGroup(const std::vector<std::string>& msgs, std::vector<std::string>* files = nullptr);

 private:
  struct Pending {
    std::size_t index;  // into the group
    std::filesystem::path temp;
    std::filesystem::path final;
  };

  // Learns the numbers from the disk and chooses the flush; false (and `answer` set) on failure.
  bool start(std::string& answer);
  // The flush of the file system holding the queue, when the file system and the setting allow it.
  platform::FlushChoice chooseFlush();
  // Stores msgs[first, first + count), which all go into the current batch.
  void writeRun(const std::vector<std::string>& msgs, std::size_t first, std::size_t count,
                std::vector<std::string>& answers, std::vector<std::string>& files);
  // Writes each message under its temporary name and puts it on the disk; answers each failure and
  // returns the slots written.
  std::vector<Pending> writeFlushed(std::vector<Pending> slots, const std::vector<std::string>& msgs,
                                    std::vector<std::string>& answers);
  // Removes the temporary file and answers the failure.
  void fail(const Pending& slot, const errs::Error& err, std::vector<std::string>& answers);

  const std::filesystem::path portDir_;
  platform::Disk& disk_;
  BatchWriterOptions options_;
  platform::FlushMode flushMode_ = platform::FlushMode::kEachFile;
  // With kWholeFileSystem: opened before the first message file is written and kept for the
  // writer's life. A handle opened later, or afresh for each group, would not hear of a write-back
  // error that another flush of the file system saw first, and would let that group be acknowledged.
  std::unique_ptr<platform::FileSystemFlush> fileSystemFlush_;
  int64_t batchNum_ = -1;    // -1 until learned from the disk
  int64_t lastMsgNum_ = -1;  // in the current batch
  // Whether the current batch directory is known to exist and to be flushed into its parent.
  bool batchDirReady_ = false;
};

}  // namespace mllp
