// The batching task's work: numbering messages into the on-disk queue and storing them durably.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace mllp {

// The answer for a message that is on the disk under its msg name.
inline constexpr const char* kStoredOkay = "Okay";

// Owns one port's batch and message numbers. Not thread-safe: one batching task drives it.
class BatchWriter {
 public:
  explicit BatchWriter(std::filesystem::path batchPath);

  // Stores the messages in order under consecutive numbers and answers each with "Okay" or an error
  // text. A message is written under a name not beginning with "msg", flushed, renamed to its msg
  // name and its directory flushed before it is answered "Okay", so an acknowledged message
  // survives a crash and the uploader never sees a partial one. The whole group shares the
  // flushes of its directories.
  std::vector<std::string> WriteGroup(const std::vector<std::string>& msgs);

 private:
  struct Pending {
    std::size_t index;  // into the group
    std::filesystem::path dir;
    std::filesystem::path temp;
    std::filesystem::path final;
  };

  // Numbers one message; false (and the answer set) when the numbers cannot be learned.
  bool place(Pending& slot, std::string& answer);

  std::filesystem::path batchPath_;
  int64_t batchNum_ = -1;    // -1 until learned from the disk
  int64_t lastMsgNum_ = -1;  // in the current batch; -1 until learned from the disk
};

}  // namespace mllp
