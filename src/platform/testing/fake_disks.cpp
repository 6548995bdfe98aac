#include "platform/testing/fake_disks.h"

namespace platform::testing {
namespace {

namespace fs = std::filesystem;

errs::Error injected(DiskOp op, const fs::path& path) {
  return errs::Error::New(std::string("injected ") + DiskOpName(op) + " failure: " + path.generic_string());
}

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
  }
  return "?";
}

// ---- FaultyDisk ---------------------------------------------------------------------------------

void FaultyDisk::FailNth(DiskOp op, int n) { countdown_[op] = n; }

bool FaultyDisk::failsNow(DiskOp op, const fs::path& path) {
  auto it = countdown_.find(op);
  const bool nth = it != countdown_.end() && --it->second == 0;
  return nth || (refuse && refuse(op, path));
}

template <class Result, class Call>
Result FaultyDisk::run(DiskOp op, const fs::path& path, Result failed, Call call) {
  Result result = failsNow(op, path) ? std::move(failed) : call();
  if (after) {
    after(op, path);
  }
  return result;
}

errs::Error FaultyDisk::WriteNewFile(const fs::path& file, std::string_view data, FileAccess access) {
  return run(DiskOp::kWrite, file, injected(DiskOp::kWrite, file),
             [&] { return inner_.WriteNewFile(file, data, access); });
}

errs::Error FaultyDisk::FlushFiles(const std::vector<fs::path>& files, FlushMode mode) {
  fs::path first = files.empty() ? fs::path() : files.front();
  flushModes.push_back(mode);
  return run(DiskOp::kFlushFiles, first, injected(DiskOp::kFlushFiles, first),
             [&] { return inner_.FlushFiles(files, mode); });
}

errs::Error FaultyDisk::Rename(const fs::path& from, const fs::path& to) {
  return run(DiskOp::kRename, from, injected(DiskOp::kRename, from), [&] { return inner_.Rename(from, to); });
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

// ---- PowerLossDisk ------------------------------------------------------------------------------

PowerLossDisk::PowerLossDisk() {
  facts.type = 0xEF53;
  facts.kernelMajor = 6;
  facts.kernelMinor = 1;
  newNode(true);
}

void PowerLossDisk::CrashAfter(int n) { untilCrash_ = n; }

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
    node.durableData = node.data;
    node.durableEntries = node.entries;
  }
}

std::map<fs::path, std::string> PowerLossDisk::Files() const {
  std::map<fs::path, std::string> out;
  listFiles(0, "/", out);
  return out;
}

void PowerLossDisk::listFiles(int dir, const fs::path& at, std::map<fs::path, std::string>& out) const {
  for (const auto& [name, id] : nodes_[dir].entries) {
    if (nodes_[id].isDir) {
      listFiles(id, at / name, out);
    } else {
      out[at / name] = nodes_[id].data;
    }
  }
}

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

int PowerLossDisk::newNode(bool isDir) {
  nodes_.push_back(Node{});
  nodes_.back().isDir = isDir;
  return static_cast<int>(nodes_.size()) - 1;
}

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
  int id = newNode(false);
  nodes_[id].data = std::string(data);
  nodes_[parent].entries[file.filename().string()] = id;
  return errs::Error();
}

errs::Error PowerLossDisk::FlushFiles(const std::vector<fs::path>& files, FlushMode mode) {
  if (powerOff()) {
    return powerLost(files.empty() ? fs::path() : files.front());
  }
  for (const fs::path& file : files) {
    if (find(file) < 0) {
      return missing("open", file);
    }
  }
  if (mode == FlushMode::kWholeFileSystem) {
    FlushAll();
    return errs::Error();
  }
  for (const fs::path& file : files) {
    Node& node = nodes_[find(file)];
    node.durableData = node.data;
  }
  return errs::Error();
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
  nodes_[parentOf(from)].entries.erase(from.filename().string());
  nodes_[toParent].entries[to.filename().string()] = id;
  return errs::Error();
}

errs::Error PowerLossDisk::FlushDirectory(const fs::path& dir) {
  if (powerOff()) {
    return powerLost(dir);
  }
  int id = find(dir);
  if (id < 0 || !nodes_[id].isDir) {
    return missing("open", dir);
  }
  nodes_[id].durableEntries = nodes_[id].entries;
  return errs::Error();
}

errs::Result<bool> PowerLossDisk::MakeDirectory(const fs::path& dir) {
  if (powerOff()) {
    return {false, powerLost(dir)};
  }
  int existing = find(dir);
  if (existing >= 0) {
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
    nodes_[parent].entries.erase(path.filename().string());
  }
  return errs::Error();
}

}  // namespace platform::testing
