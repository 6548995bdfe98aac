// The on-disk queue's names, made and parsed in this one place so that the batch writer, the
// scanner and port discovery agree on them:
//   <root>/portNNNN/files/batchNNNNNNNNN/msgNNNNNNNNN
// A message an operator sets aside keeps its name, under the port's held directory, where the
// uploader never looks:
//   <root>/portNNNN/held/batchNNNNNNNNN/msgNNNNNNNNN
// Whoever moves or removes a message or a batch directory of a port (the uploader's turn, hold,
// release) holds the port's lock, <root>/portNNNN/delivery.lock, while it does.
// A message is written as tmpmsgNNNNNNNNN and becomes visible to the scanner only when renamed to
// its msg name. Listings are sorted byte by byte on the UTF-8 names, which for the zero-padded
// numbers is number order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/errs/errors.h"
#include "platform/disk.h"

namespace mllp {

// The port directory's subdirectory that holds its batches.
inline constexpr char kFilesDirName[] = "files";
// How many messages a batch directory takes before the next one is begun.
inline constexpr int64_t kMessagesPerBatch = 1000;

// ---- Making names -------------------------------------------------------------------------------

// "batch" / "msg" / "tmpmsg" and the number zero-padded to at least nine digits.
std::string makeDirName(int64_t n);
std::string makeMsgName(int64_t n);
std::string makeTempMsgName(int64_t n);

std::filesystem::path FilesDir(const std::filesystem::path& portDir);

// The port directory's subdirectory of messages set aside, batch directories as under files.
inline constexpr char kHeldDirName[] = "held";
std::filesystem::path HeldDir(const std::filesystem::path& portDir);

// The file whose lock a port's uploader and the hold and release commands take.
std::filesystem::path DeliveryLockFile(const std::filesystem::path& portDir);

// The port served when the relay root holds no port directory.
inline constexpr int64_t kDefaultPort = 5932;
// "port" and the number in decimal: the directory of that port under the relay root.
std::string makePortDirName(int64_t port);

// ---- Parsing names ------------------------------------------------------------------------------

// Parses a signed 64-bit integer with automatic base: plain digits are decimal, 0x hexadecimal,
// 0o or a leading 0 octal, 0b binary; an optional sign; underscores may separate digits.
// Text that is not such a number gives 0; a number beyond the 64-bit range gives the nearest limit.
int64_t ParseAutoBaseInt(std::string_view text);

// Whether the name's lower-cased form begins with "port": a name meant for a port directory.
bool IsPortName(std::string_view name);

// The number after the first four characters of a port name (by ParseAutoBaseInt), or 0 when the
// name is not a port name or names no number. Port 0 is never served.
int64_t PortNumberFromDirName(std::string_view name);

// The port number in the last element of a port directory's path ("port2575"), or 0.
int64_t PortFromName(const std::filesystem::path& portDir);

// The number of a batch directory name: "batch" in any letter case, then a decimal number with an
// optional sign within the signed 64-bit range; nothing for any other name.
std::optional<int64_t> BatchNumberFromName(std::string_view name);

// Whether a file of this name is a message: its lower-cased name begins with "msg". Files being
// written carry another name (tmpmsg…), so the scanner never sees a partial message.
bool IsMsgName(std::string_view name);

// The number of a message file name: the part after "msg" without its leading zeros, by
// ParseAutoBaseInt; 0 for a name that is not a message name.
int64_t MsgNumberFromName(std::string_view name);

// ---- Listings -----------------------------------------------------------------------------------

struct QueueEntry {
  std::string name;  // UTF-8
  std::filesystem::path path;
  bool isDir = false;
};

// The entries of `dir` sorted by name, byte by byte; the failure reads "open <dir>: <reason>".
errs::Result<std::vector<QueueEntry>> ListSorted(platform::Disk& disk, const std::filesystem::path& dir);

bool IsPortDir(const QueueEntry& e);   // a directory a listener serves (port number other than 0)
bool IsBatchDir(const QueueEntry& e);  // a directory with a batch number
bool IsMsgFile(const QueueEntry& e);   // a file with a message name

// The highest batch number under portDir/files (created if missing) and portDir/held, at least 1.
errs::Result<int64_t> lastDirNum(platform::Disk& disk, const std::filesystem::path& portDir);

// The highest message number that batch `batchNum` of the port has given out and that is still on
// the disk, queued or held; 0 when there is none. Writing on from the next one never makes a name a
// held message will want back.
errs::Result<int64_t> lastUsedFileNum(platform::Disk& disk, const std::filesystem::path& portDir, int64_t batchNum);

// The highest message number among the message files of a batch directory, 0 when there is none.
errs::Result<int64_t> lastFileNum(platform::Disk& disk, const std::filesystem::path& batchDir);

}  // namespace mllp
