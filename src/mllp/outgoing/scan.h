// Scanning of the on-disk queue that the batchers write: which directories are port and batch
// directories, which files are messages, in which order they are visited, and the pruning of
// emptied batch directories. Nothing is cached: every call lists the directories afresh.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "cloud/errs/errors.h"

namespace mllp {

using PathList = std::vector<std::filesystem::path>;

// Answers true for a message file the scan must treat as absent: one the server has already
// accepted but that could not be deleted (UndeletedFiles, outgoing_delivery.h). Empty: none.
using PassOver = std::function<bool(const std::filesystem::path&)>;

// The directories under `root` that a listener serves (a port name with a number other than 0),
// in name order; the listing's error unchanged.
errs::Result<PathList> getPortDirs(const std::filesystem::path& root);

// The batch directories in the "files" directory of one port directory, in name order.
errs::Result<PathList> getBatchPaths(const std::filesystem::path& batchsPath);

// The message files of one batch directory, in name order.
errs::Result<PathList> getMsgFiles(const std::filesystem::path& batchPath);

// The message files of the first batch directory of the port directory that holds any, or an
// empty list. Empty batch directories before it are removed, but never the newest one, which its
// batcher may be writing into. Files that `passOver` names do not count.
errs::Result<PathList> getFirstNonEmptyMsgBatch(const std::filesystem::path& batchsPath,
                                                const PassOver& passOver = nullptr);

// Whether any port directory under `root` holds a message file (not counting those `passOver` names).
errs::Result<bool> hasFiles(const std::filesystem::path& root, const PassOver& passOver = nullptr);

}  // namespace mllp
