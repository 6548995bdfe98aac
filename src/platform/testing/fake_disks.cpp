/*
 * Implements two test disks: one injects failures in front of another disk, the other keeps a file
 * system in memory with a current and a durable copy of each node. In the first, a counted
 * operation asks failsNow(), fails or is forwarded, and is then reported to the observer; run()
 * holds that sequence. In the second, find() turns a path into an index into nodes_, operations
 * change the current copy, flushes copy it to the durable one, and Crash() copies it back. Its
 * powerOff() both checks the power and counts, so one call stands for one operation.
 */
#include "platform/testing/fake_disks.h"

#include <algorithm>
#include <cstring>

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

errs::Error powerLost(const fs::path& path) { return errs::Error::New("power lost: " + path.generic_string()); }

errs::Error missing(const char* op, const fs::path& path) {
  return errs::Error::New(std::string(op) + " " + path.generic_string() + ": no such file or directory");
}

}  // namespace

const char* DiskOpName(DiskOp op) {
  switch (op) {
    case DiskOp::kWrite:
      return "write";
    case DiskOp::kFlushFiles:
      return "flush";
    case DiskOp::kRename:
      return "rename";
    case DiskOp::kFlushDirectory:
      return "directory flush";
    case DiskOp::kMakeDirectory:
      return "mkdir";
    case DiskOp::kList:
      return "list";
    case DiskOp::kRemove:
      return "remove";
    case DiskOp::kRead:
      return "read";
    case DiskOp::kAppend:
      return "append";
  }
  // Reached only by a value outside the enumerators, since the switch has a case for each of them.
  return "?";
}

// ---- FaultyDisk ---------------------------------------------------------------------------------

void FaultyDisk::FailNth(DiskOp op, int n) { countdown_[op] = n; }

// Callers of run() build this error before the countdown is consulted, so the mark follows
// failuresPass as it stood when the operation began.
errs::Error FaultyDisk::injected(DiskOp op, const fs::path& path) const {
  std::string text = std::string("injected ") + DiskOpName(op) + " failure: " + path.generic_string();
  if (failuresPass) {
    text += std::string(" ") + std::string(kPassingFailureMark);
  }
  return errs::Error::New(std::move(text));
}

bool FaultyDisk::failsNow(DiskOp op, const fs::path& path) {
  std::lock_guard lock(countdownMutex_);
  auto it = countdown_.find(op);
  // The countdown fires only on reaching zero, so it fails one operation: after FailNth(op, 2) the
  // first leaves 1 and passes, the second leaves 0 and fails, the third leaves -1 and passes.
  const bool nth = it != countdown_.end() && --it->second == 0;
  // refuse runs with countdownMutex_ held, so it must not start another operation on this disk,
  // which would lock the same mutex again. It is not asked when the countdown has already decided
  // on failure.
  return nth || (refuse && refuse(op, path));
}

// Takes the failure ready made because each operation has its own result type; `call` is not
// invoked on failure, which leaves the inner disk untouched.
template <class Result, class Call>
Result FaultyDisk::run(DiskOp op, const fs::path& path, Result failed, Call call) {
  Result result = failsNow(op, path) ? std::move(failed) : call();
  // The lock taken in failsNow() is released by now, so the observer may use this disk; whatever
  // it starts here is counted and observed in turn.
  if (after) {
    after(op, path);
  }
  return result;
}

errs::Error FaultyDisk::WriteNewFile(const fs::path& file, std::string_view data, FileAccess access) {
  return run(DiskOp::kWrite, file, injected(DiskOp::kWrite, file),
             [&] { return inner_.WriteNewFile(file, data, access); });
}

// Does not go through run(), because one call to the inner disk stands for two operations that are
// counted and reported separately.
errs::Error FaultyDisk::WriteFlushedFile(const fs::path& file, std::string_view data, FileAccess access) {
  auto tell = [&](DiskOp op) {
    if (after) {
      after(op, file);
    }
  };
  // A failed write ends here, so the flush is neither counted nor entered in flushModes.
  if (failsNow(DiskOp::kWrite, file)) {
    tell(DiskOp::kWrite);
    return injected(DiskOp::kWrite, file);
  }
  flushModes.push_back(FlushMode::kEachFile);
  // The inner disk writes and flushes in one call; a flush meant to fail leaves the file written.
  const bool flushFails = failsNow(DiskOp::kFlushFiles, file);
  errs::Error err = flushFails ? inner_.WriteNewFile(file, data, access) : inner_.WriteFlushedFile(file, data, access);
  // Both reports come after the inner call, so an observer told of kWrite already sees the file in
  // its final state, flushed if the flush was to succeed.
  tell(DiskOp::kWrite);
  tell(DiskOp::kFlushFiles);
  // An error from the inner disk wins; the injected flush error is returned only when the plain
  // write succeeded.
  return err || !flushFails ? err : injected(DiskOp::kFlushFiles, file);
}

// Refers to the disk that opened it and so must not outlive it. Each Flush() is counted when it
// runs, and dir_ is the path that refuse and after are given.
class FaultyDisk::Flusher : public FileSystemFlush {
 public:
  Flusher(FaultyDisk& disk, std::unique_ptr<FileSystemFlush> inner, fs::path dir)
      : disk_(disk), inner_(std::move(inner)), dir_(std::move(dir)) {}
  errs::Error Flush() override {
    // Recorded before the outcome is known, so a flush that is made to fail is listed too.
    disk_.flushModes.push_back(FlushMode::kWholeFileSystem);
    return disk_.run(DiskOp::kFlushFiles, dir_, disk_.injected(DiskOp::kFlushFiles, dir_), [&] { return inner_->Flush(); });
  }

 private:
  FaultyDisk& disk_;
  const std::unique_ptr<FileSystemFlush> inner_;
  const fs::path dir_;
};

// Opening is neither counted nor reported; only the flushes made through the handle are.
errs::Result<std::unique_ptr<FileSystemFlush>> FaultyDisk::OpenFileSystemFlush(const fs::path& dir) {
  auto [inner, err] = inner_.OpenFileSystemFlush(dir);
  if (err) {
    return {nullptr, err};
  }
  return {std::make_unique<Flusher>(*this, std::move(inner), dir), errs::Error()};
}

errs::Error FaultyDisk::Rename(const fs::path& from, const fs::path& to) {
  return run(DiskOp::kRename, from, injected(DiskOp::kRename, from), [&] { return inner_.Rename(from, to); });
}

errs::Error FaultyDisk::RenameNoReplace(const fs::path& from, const fs::path& to) {
  return run(DiskOp::kRename, from, injected(DiskOp::kRename, from), [&] { return inner_.RenameNoReplace(from, to); });
}

errs::Error FaultyDisk::FlushDirectory(const fs::path& dir) {
  return run(DiskOp::kFlushDirectory, dir, injected(DiskOp::kFlushDirectory, dir),
             [&] { return inner_.FlushDirectory(dir); });
}

errs::Result<bool> FaultyDisk::MakeDirectory(const fs::path& dir) {
  return run(DiskOp::kMakeDirectory, dir, errs::Result<bool>{false, injected(DiskOp::kMakeDirectory, dir)},
             [&] { return inner_.MakeDirectory(dir); });
}

errs::Result<std::vector<DiskEntry>> FaultyDisk::List(const fs::path& dir) {
  return run(DiskOp::kList, dir, errs::Result<std::vector<DiskEntry>>{{}, injected(DiskOp::kList, dir)},
             [&] { return inner_.List(dir); });
}

errs::Error FaultyDisk::Remove(const fs::path& path) {
  return run(DiskOp::kRemove, path, injected(DiskOp::kRemove, path), [&] { return inner_.Remove(path); });
}

FileSystemFacts FaultyDisk::Facts(const fs::path& dir) { return facts ? *facts : inner_.Facts(dir); }

errs::Result<std::string> FaultyDisk::ReadFile(const fs::path& file) {
  return run(DiskOp::kRead, file, errs::Result<std::string>{"", injected(DiskOp::kRead, file)},
             [&] { return inner_.ReadFile(file); });
}

errs::Result<size_t> FaultyDisk::ReadRange(const fs::path& file, int64_t offset, std::span<char> into) {
  return run(DiskOp::kRead, file, errs::Result<size_t>{0, injected(DiskOp::kRead, file)},
             [&] { return inner_.ReadRange(file, offset, into); });
}

errs::Result<int64_t> FaultyDisk::FileSize(const fs::path& file) {
  return run(DiskOp::kRead, file, errs::Result<int64_t>{0, injected(DiskOp::kRead, file)},
             [&] { return inner_.FileSize(file); });
}

errs::Result<bool> FaultyDisk::Exists(const fs::path& path) {
  return run(DiskOp::kRead, path, errs::Result<bool>{false, injected(DiskOp::kRead, path)},
             [&] { return inner_.Exists(path); });
}

errs::Error FaultyDisk::AppendFile(const fs::path& file, std::string_view data) {
  return run(DiskOp::kAppend, file, injected(DiskOp::kAppend, file), [&] { return inner_.AppendFile(file, data); });
}

// ---- PowerLossDisk ------------------------------------------------------------------------------

PowerLossDisk::PowerLossDisk() {
  facts.type = 0xEF53;
  facts.kernelMajor = 6;
  facts.kernelMinor = 1;
  // The first node gets index 0, where find() and Files() start as the root.
  newNode(true);
}

void PowerLossDisk::CrashAfter(int n) { untilCrash_ = n; }

// Nodes stay in nodes_ and only their contents go back. A file whose data was flushed but whose
// new name was not keeps its data, yet no directory leads to it any more.
void PowerLossDisk::Crash() {
  for (Node& node : nodes_) {
    node.data = node.durableData;
    node.entries = node.durableEntries;
  }
  untilCrash_ = -1;
  off_ = false;
}

void PowerLossDisk::FlushAll() {
  for (Node& node : nodes_) {
    // A failed node keeps its older durable data while the names below are still made durable, so
    // after a crash the file can exist with its previous content, or empty.
    if (!node.writeBackFailed) {
      node.durableData = node.data;
    }
    node.durableEntries = node.entries;
  }
}

void PowerLossDisk::FailWriteBack() {
  for (Node& node : nodes_) {
    // The flag stays on the node through later appends and flushes. Writing the path again with
    // WriteNewFile gives it a new node without the flag.
    node.writeBackFailed = node.writeBackFailed || node.data != node.durableData;
  }
  ++writeBackErrors_;
}

std::map<fs::path, std::string> PowerLossDisk::Files() const {
  std::map<fs::path, std::string> out;
  listFiles(0, "/", out);
  return out;
}

// Walks the current entries, not the durable ones: before Crash() it shows unflushed changes,
// afterwards what survived.
void PowerLossDisk::listFiles(int dir, const fs::path& at, std::map<fs::path, std::string>& out) const {
  for (const auto& [name, id] : nodes_[dir].entries) {
    if (nodes_[id].isDir) {
      listFiles(id, at / name, out);
    } else {
      out[at / name] = nodes_[id].data;
    }
  }
}

// With CrashAfter(2) the first operation lowers the count to 1, the second to 0, and the third
// finds 0 and turns the power off. A count of -1 matches neither test, so the power stays on.
// Operations refused for lack of power are not counted.
bool PowerLossDisk::powerOff() {
  if (!off_ && untilCrash_ == 0) {
    off_ = true;
  }
  if (off_) {
    return true;
  }
  if (untilCrash_ > 0) {
    --untilCrash_;
  }
  ++operations_;
  return false;
}

// Hands out an index because push_back may move the nodes and invalidate references. Nodes are not
// erased, so indexes held in current or durable entries stay valid.
int PowerLossDisk::newNode(bool isDir) {
  nodes_.push_back(Node{});
  nodes_.back().isDir = isDir;
  return static_cast<int>(nodes_.size()) - 1;
}

// Walks from the root one name at a time, so "/a/b" looks up a in node 0 and b in the node found.
// "/" has no parts and gives 0. ".." gets no special treatment and is looked up as a name.
int PowerLossDisk::find(const fs::path& path) const {
  int at = 0;
  for (const fs::path& part : path.relative_path()) {
    if (part.empty() || part == ".") {
      continue;
    }
    if (!nodes_[at].isDir) {
      return -1;
    }
    auto it = nodes_[at].entries.find(part.string());
    if (it == nodes_[at].entries.end()) {
      return -1;
    }
    at = it->second;
  }
  return at;
}

int PowerLossDisk::parentOf(const fs::path& path) const {
  int parent = find(path.parent_path());
  return parent >= 0 && nodes_[parent].isDir ? parent : -1;
}

errs::Error PowerLossDisk::WriteNewFile(const fs::path& file, std::string_view data, FileAccess) {
  if (powerOff()) {
    return powerLost(file);
  }
  int parent = parentOf(file);
  if (parent < 0 || (find(file) >= 0 && nodes_[find(file)].isDir)) {
    return missing("open", file);
  }
  // A new node even when the name exists: the old one must keep its durable data, because until
  // the directory is flushed a crash brings the name back to it.
  int id = newNode(false);
  nodes_[id].data = std::string(data);
  nodes_[parent].entries[file.filename().string()] = id;
  return errs::Error();
}

errs::Error PowerLossDisk::WriteFlushedFile(const fs::path& file, std::string_view data, FileAccess access) {
  if (errs::Error err = WriteNewFile(file, data, access)) {
    return err;
  }
  // flushFile() calls powerOff() again, so after CrashAfter(1) the write succeeds and the flush
  // fails.
  return flushFile(file);
}

errs::Error PowerLossDisk::flushFile(const fs::path& file) {
  if (powerOff()) {
    return powerLost(file);
  }
  int id = find(file);
  if (id < 0) {
    return missing("open", file);
  }
  if (nodes_[id].writeBackFailed) {
    return errs::Error::New("fsync " + file.generic_string() + ": input/output error");
  }
  nodes_[id].durableData = nodes_[id].data;
  return errs::Error();
}

class PowerLossDisk::Flusher : public FileSystemFlush {
 public:
  Flusher(PowerLossDisk& disk, int reported) : disk_(disk), reported_(reported) {}
  errs::Error Flush() override { return disk_.flushWhole(reported_); }

 private:
  PowerLossDisk& disk_;
  int reported_;  // the write-back errors this handle has reported, or had happened before it opened
};

errs::Result<std::unique_ptr<FileSystemFlush>> PowerLossDisk::OpenFileSystemFlush(const fs::path& dir) {
  if (find(dir) < 0) {
    return {nullptr, missing("open", dir)};
  }
  // Starting from the current error count keeps the handle silent about earlier failures; opening
  // is not counted as an operation.
  return {std::make_unique<Flusher>(*this, writeBackErrors_), errs::Error()};
}

errs::Error PowerLossDisk::flushWhole(int& reported) {
  if (powerOff()) {
    return powerLost("/");
  }
  FlushAll();
  // Everything that can be flushed has been by now, even if an error is returned. Several failures
  // since the last flush give one report: a handle at 0 with the count at 2 fails once, moves to 2
  // and then succeeds.
  if (reported == writeBackErrors_) {
    return errs::Error();
  }
  reported = writeBackErrors_;
  return errs::Error::New("syncfs: input/output error");
}

errs::Error PowerLossDisk::Rename(const fs::path& from, const fs::path& to) {
  if (powerOff()) {
    return powerLost(from);
  }
  int id = find(from);
  int toParent = parentOf(to);
  if (id < 0 || toParent < 0) {
    return missing("rename", from);
  }
  // Erase before insert, so that renaming a path to itself keeps the name. Each directory becomes
  // durable separately: after moving a file from /a to /b, flushing only /b leaves both names
  // after a crash, flushing only /a leaves neither.
  nodes_[parentOf(from)].entries.erase(from.filename().string());
  nodes_[toParent].entries[to.filename().string()] = id;
  return errs::Error();
}

errs::Error PowerLossDisk::RenameNoReplace(const fs::path& from, const fs::path& to) {
  // This check comes before powerOff(), so a refused rename uses up no operation. Once the power
  // is off, Rename() reports that instead.
  if (find(to) >= 0 && !off_) {
    return errs::Error::New("rename " + from.generic_string() + ": " + to.generic_string() + " exists");
  }
  return Rename(from, to);
}

errs::Error PowerLossDisk::FlushDirectory(const fs::path& dir) {
  if (powerOff()) {
    return powerLost(dir);
  }
  int id = find(dir);
  if (id < 0 || !nodes_[id].isDir) {
    return missing("open", dir);
  }
  // Covers this directory's own names only; the data of its files and the entries of its
  // subdirectories need their own flushes.
  nodes_[id].durableEntries = nodes_[id].entries;
  return errs::Error();
}

errs::Result<bool> PowerLossDisk::MakeDirectory(const fs::path& dir) {
  if (powerOff()) {
    return {false, powerLost(dir)};
  }
  int existing = find(dir);
  if (existing >= 0) {
    // An existing directory is a success with false, so true means that this call created it.
    return {false, nodes_[existing].isDir ? errs::Error() : errs::Error::New("mkdir " + dir.generic_string() + ": exists")};
  }
  int parent = parentOf(dir);
  if (parent < 0) {
    return {false, missing("mkdir", dir)};
  }
  int id = newNode(true);
  nodes_[parent].entries[dir.filename().string()] = id;
  return {true, errs::Error()};
}

errs::Result<std::vector<DiskEntry>> PowerLossDisk::List(const fs::path& dir) {
  if (powerOff()) {
    return {{}, powerLost(dir)};
  }
  int id = find(dir);
  if (id < 0 || !nodes_[id].isDir) {
    return {{}, missing("open", dir)};
  }
  std::vector<DiskEntry> entries;
  for (const auto& [name, child] : nodes_[id].entries) {
    entries.push_back({dir / name, nodes_[child].isDir});
  }
  return {std::move(entries), errs::Error()};
}

errs::Error PowerLossDisk::Remove(const fs::path& path) {
  if (powerOff()) {
    return powerLost(path);
  }
  int parent = parentOf(path);
  if (parent >= 0) {
    // Only the name goes; the node remains because durable entries may lead back to it after a
    // crash. A path that does not exist counts as removed.
    nodes_[parent].entries.erase(path.filename().string());
  }
  return errs::Error();
}

errs::Result<std::string> PowerLossDisk::ReadFile(const fs::path& file) {
  if (powerOff()) {
    return {"", powerLost(file)};
  }
  int id = find(file);
  if (id < 0 || nodes_[id].isDir) {
    return {"", missing("open", file)};
  }
  return {nodes_[id].data, errs::Error()};
}

errs::Result<size_t> PowerLossDisk::ReadRange(const fs::path& file, int64_t offset, std::span<char> into) {
  // Even a read changes the operation count and the crash countdown in powerOff(), so parallel
  // range reads must take turns.
  std::lock_guard lock(rangeMutex_);
  if (powerOff()) {
    return {0, powerLost(file)};
  }
  int id = find(file);
  if (id < 0 || nodes_[id].isDir) {
    return {0, missing("open", file)};
  }
  const std::string& data = nodes_[id].data;
  // Clamping keeps the copy inside the data: with 10 bytes, offset 8 and room for 4, it copies 2.
  // An offset past the end gives 0 bytes without an error, and a negative one reads from the
  // start.
  const size_t from = std::min(static_cast<size_t>(std::max<int64_t>(offset, 0)), data.size());
  const size_t n = std::min(into.size(), data.size() - from);
  std::memcpy(into.data(), data.data() + from, n);
  return {n, errs::Error()};
}

errs::Result<int64_t> PowerLossDisk::FileSize(const fs::path& file) {
  // Counts as one operation through ReadFile(); on failure the empty data makes the size 0.
  auto [data, err] = ReadFile(file);
  return {static_cast<int64_t>(data.size()), err};
}

errs::Result<bool> PowerLossDisk::Exists(const fs::path& path) {
  if (powerOff()) {
    return {false, powerLost(path)};
  }
  return {find(path) >= 0, errs::Error()};
}

errs::Error PowerLossDisk::AppendFile(const fs::path& file, std::string_view data) {
  if (powerOff()) {
    return powerLost(file);
  }
  int id = find(file);
  if (id >= 0 && nodes_[id].isDir) {
    return missing("open", file);
  }
  if (id < 0) {
    int parent = parentOf(file);
    if (parent < 0) {
      return missing("open", file);
    }
    id = newNode(false);
    nodes_[parent].entries[file.filename().string()] = id;
  }
  // Extends the same node, unlike WriteNewFile, so a crash returns the file to its last flushed
  // content.
  nodes_[id].data += data;
  return errs::Error();
}

}  // namespace platform::testing
