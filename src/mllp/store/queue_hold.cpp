#include "mllp/store/queue_hold.h"

#include <algorithm>

#include "mllp/store/queue_layout.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

// Moves `name` from below `from` to below `to` (the files and held directories of one port) and
// puts the move on the disk. The destination is flushed first: a power cut between the two
// flushes may leave the message in both places, never in neither.
errs::Error move(platform::Disk& disk, const MessageName& name, const fs::path& from, const fs::path& to) {
  // Said plainly, and alike on every system; the rename that never replaces still guards the move.
  if (auto [taken, err] = disk.Exists(name.under(to)); taken || err) {
    return err ? err : errs::Error::New(name.text() + " is already in " + errs::PathText(to) + "; nothing was moved");
  }
  const fs::path toBatch = to / name.batch;
  if (errs::Error err = platform::MakeDirectories(disk, toBatch)) {
    return err;
  }
  if (errs::Error err = disk.RenameNoReplace(name.under(from), name.under(to))) {
    return err;
  }
  if (errs::Error err = disk.FlushDirectory(toBatch)) {
    return err;
  }
  return disk.FlushDirectory(from / name.batch);
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

errs::Result<std::unique_ptr<platform::FileLock>> LockPort(const PortLocking& locking, const fs::path& portDir) {
  return platform::LockWithin(*locking.locker, DeliveryLockFile(portDir), locking.wait, locking.poll);
}

errs::Result<std::vector<MessageName>> ListMessages(platform::Disk& disk, const fs::path& dir) {
  auto [top, err] = ListSorted(disk, dir.parent_path());
  if (err) {
    return {{}, err};
  }
  const std::string dirName = errs::PathText(dir.filename());
  if (std::none_of(top.begin(), top.end(), [&](const QueueEntry& e) { return e.isDir && e.name == dirName; })) {
    return {{}, {}};
  }
  auto [batches, batchesErr] = ListSorted(disk, dir);
  if (batchesErr) {
    return {{}, batchesErr};
  }
  std::vector<MessageName> names;
  for (const QueueEntry& batch : batches) {
    if (!IsBatchDir(batch)) {
      continue;
    }
    auto [files, filesErr] = ListSorted(disk, batch.path);
    if (filesErr) {
      return {{}, filesErr};
    }
    for (const QueueEntry& file : files) {
      if (IsMsgFile(file)) {
        names.push_back({batch.name, file.name});
      }
    }
  }
  return {std::move(names), {}};
}

errs::Result<MessageName> FindMessage(platform::Disk& disk, const fs::path& dir, std::string_view file) {
  const auto sep = std::find_if(file.begin(), file.end(), isSeparator);
  const std::string batch(file.begin(), sep);
  const std::string msg = sep == file.end() ? batch : std::string(sep + 1, file.end());
  const bool bare = sep == file.end();
  if (!IsMsgName(msg) || std::any_of(msg.begin(), msg.end(), isSeparator) || (!bare && !BatchNumberFromName(batch))) {
    return {{}, errs::Error::New("\"" + std::string(file) + "\" is not a message's name: give batchNNNNNNNNN/msgNNNNNNNNN or msgNNNNNNNNN")};
  }
  auto [names, err] = ListMessages(disk, dir);
  if (err) {
    return {{}, err};
  }
  std::vector<MessageName> found;
  std::copy_if(names.begin(), names.end(), std::back_inserter(found),
               [&](const MessageName& n) { return n.msg == msg && (bare || n.batch == batch); });
  if (found.empty()) {
    return {{}, errs::Error::New("no message " + std::string(file) + " in " + errs::PathText(dir))};
  }
  if (found.size() > 1) {
    std::string which;
    for (const MessageName& n : found) {
      which += (which.empty() ? "" : ", ") + n.text();
    }
    return {{}, errs::Error::New(std::string(file) + " is in more than one batch (" + which + "): give the batch too")};
  }
  return {found.front(), {}};
}

errs::Error HoldMessage(platform::Disk& disk, const fs::path& portDir, const MessageName& name) {
  return move(disk, name, FilesDir(portDir), HeldDir(portDir));
}

errs::Error ReleaseMessage(platform::Disk& disk, const fs::path& portDir, const MessageName& name) {
  if (errs::Error err = move(disk, name, HeldDir(portDir), FilesDir(portDir))) {
    return err;
  }
  // An emptied held batch goes, so that held/ lists only what waits there. Under the lock no hold
  // can be filling it; left behind on a failure, it is harmless.
  const fs::path heldBatch = HeldDir(portDir) / name.batch;
  if (auto [left, err] = disk.List(heldBatch); !err && left.empty()) {
    (void)disk.Remove(heldBatch);
  }
  return {};
}

}  // namespace mllp
