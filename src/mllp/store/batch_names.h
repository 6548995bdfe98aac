// Names and numbers of the on-disk queue: port/files/batchNNNNNNNNN/msgNNNNNNNNN.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "cloud/errs/errors.h"

namespace mllp {

// "batch" / "msg" and the number zero-padded to at least nine digits; name order is number order.
std::string makeDirName(int64_t n);
std::string makeMsgName(int64_t n);

// The port number in the last element of a port directory's path ("port2575"), or 0.
int64_t PortFromName(const std::filesystem::path& batchPath);

// The highest batch number under batchPath/files (created if missing), at least 1.
errs::Result<int64_t> lastDirNum(const std::filesystem::path& batchPath);

// The highest message number among the files of a batch directory, 0 when there is none.
// Only names beginning with "msg" count, so files being written under other names never do.
errs::Result<int64_t> lastFileNum(const std::filesystem::path& batchDir);

}  // namespace mllp
