// Setting a queued message aside and putting it back, for an operator past a message the server
// keeps refusing. A held message moves, under the same name, from the port's files directory to
// its held directory (store/queue_layout.h), where the uploader never looks; released, it moves
// back under that name, and since names are the queue's order it is delivered before everything
// stored after it.
//
// Every move is made under the port's lock, which the uploader also holds for each of its turns
// (a turn lists the files afresh under it), so a move lands between two turns: never while the
// message is being delivered, whether the relay runs or not. A move never replaces a file, and
// both directories are flushed before it is answered, so a message is in exactly one of the two
// places, whole, even after a power cut.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/errs/errors.h"
#include "platform/disk.h"
#include "platform/file_lock.h"

namespace mllp {

// How a port's lock is taken: by the uploader for each turn, by hold and release for their moves.
struct PortLocking {
  platform::FileLocker* locker;  // never null
  // How long a taker waits for the holder to let go before it gives up.
  std::chrono::steady_clock::duration wait;
  std::chrono::steady_clock::duration poll;
};

// The relay's own waits: a hold or release takes milliseconds, a turn at most a batch or about 5 s.
inline constexpr std::chrono::seconds kPortLockWait{30};
inline constexpr std::chrono::milliseconds kPortLockPoll{20};

// The lock of the port directory `portDir`; null, without an error, when it stayed taken `wait`
// long.
errs::Result<std::unique_ptr<platform::FileLock>> LockPort(const PortLocking& locking, const std::filesystem::path& portDir);

// A message's place below the port's files or held directory: "batch000000007/msg000000042".
struct MessageName {
  std::string batch;
  std::string msg;
  std::string text() const { return batch + "/" + msg; }
  std::filesystem::path under(const std::filesystem::path& dir) const { return dir / batch / msg; }
  bool operator<(const MessageName& o) const { return batch != o.batch ? batch < o.batch : msg < o.msg; }
  bool operator==(const MessageName& o) const = default;
};

// The message `file` names in `dir` (a port's files or held directory): "batchN/msgN" as listed
// there, or a bare "msgN" that only one batch holds. `/` or `\` may separate the two.
errs::Result<MessageName> FindMessage(platform::Disk& disk, const std::filesystem::path& dir, std::string_view file);

// Every message of `dir` (a port's files or held directory), in name order; a missing directory
// holds none.
errs::Result<std::vector<MessageName>> ListMessages(platform::Disk& disk, const std::filesystem::path& dir);

// Moves the queued message `name` of the port into its held directory. The caller holds the port's
// lock.
errs::Error HoldMessage(platform::Disk& disk, const std::filesystem::path& portDir, const MessageName& name);

// Moves the held message `name` back into the port's queue, remaking its batch directory when the
// uploader has pruned it; refused, the message staying held, when a queued file has its name. The
// caller holds the port's lock.
errs::Error ReleaseMessage(platform::Disk& disk, const std::filesystem::path& portDir, const MessageName& name);

}  // namespace mllp
