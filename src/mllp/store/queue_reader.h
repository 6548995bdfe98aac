// Scanning of the on-disk queue that the batchers write (names as store/queue_layout.h makes them):
// which directories are visited in which order, and the pruning of emptied batch directories.
// Nothing is cached: every call lists the directories afresh. Every call goes through `disk`, which
// must outlive it.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "cloud/errs/errors.h"
#include "platform/disk.h"

namespace mllp {

using PathList = std::vector<std::filesystem::path>;

// Answers true for a message file the scan must treat as absent: one the server has already
// accepted but that could not be deleted (UndeletedFiles, outgoing/undeleted_files.h). Empty: none.
using PassOver = std::function<bool(const std::filesystem::path&)>;

// The directories under `root` that a listener serves (a port name with a number other than 0),
// in name order; the listing's error unchanged.
errs::Result<PathList> getPortDirs(const std::filesystem::path& root, platform::Disk& disk);

// The batch directories in the "files" directory of one port directory, in name order.
errs::Result<PathList> getBatchPaths(const std::filesystem::path& batchsPath, platform::Disk& disk);

// The message files of one batch directory, in name order.
errs::Result<PathList> getMsgFiles(const std::filesystem::path& batchPath, platform::Disk& disk);

// The message files of the first batch directory of the port directory that holds any, or an
// empty list. Empty batch directories before it are removed, but never the newest one: its batcher
// may be writing into it. The batcher finishes a batch before it makes the next, so a batch that is
// not the newest holds no message still being written. Files that `passOver` names do not count.
// The caller holds the port's lock (DeliveryLockFile): a release may be putting a message back
// into a batch directory that looks empty.
errs::Result<PathList> getFirstNonEmptyMsgBatch(const std::filesystem::path& batchsPath,
                                                const PassOver& passOver,
                                                platform::Disk& disk);

// Whether any port directory under `root` holds a message file (not counting those `passOver` names).
// It only reads, so it needs no port's lock.
errs::Result<bool> hasFiles(const std::filesystem::path& root, const PassOver& passOver,
                            platform::Disk& disk);

}  // namespace mllp
