/*
 * Walks the queue from ports to batches to message files, each level being a sorted listing
 * filtered by the matching test from the layout code. Two scans build on these steps: one returns
 * the first batch with messages and removes empty ones on the way, the other only answers whether
 * a message exists. Failures gain a short tag at most levels, so the text shows the path the call
 * took.
 */
#include "mllp/store/queue_reader.h"

#include <algorithm>

#include "mllp/store/queue_layout.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

template <class Keep>
PathList kept(const std::vector<QueueEntry>& entries, Keep keep) {
  PathList paths;
  for (const QueueEntry& e : entries) {
    if (keep(e)) {
      paths.push_back(e.path);
    }
  }
  return paths;
}

}  // namespace

errs::Result<PathList> getPortDirs(const fs::path& root, platform::Disk& disk) {
  auto [entries, err] = ListSorted(disk, root);
  if (err) {
    return {{}, err};
  }
  return {kept(entries, IsPortDir), {}};
}

// batchsPath is the port directory; the files part is added here, so callers must not add it.
errs::Result<PathList> getBatchPaths(const fs::path& batchsPath, platform::Disk& disk) {
  auto [entries, err] = ListSorted(disk, FilesDir(batchsPath));
  if (err) {
    return {{}, errs::Error::New("fjjhi4: " + err.Text())};
  }
  return {kept(entries, IsBatchDir), {}};
}

errs::Result<PathList> getMsgFiles(const fs::path& batchPath, platform::Disk& disk) {
  auto [entries, err] = ListSorted(disk, batchPath);
  if (err) {
    return {{}, errs::Error::New("dhhfjg: " + err.Text())};
  }
  return {kept(entries, IsMsgFile), {}};
}

errs::Result<PathList> getFirstNonEmptyMsgBatch(const fs::path& batchsPath, const PassOver& passOver,
                                                platform::Disk& disk) {
  auto [batches, err] = getBatchPaths(batchsPath, disk);
  if (err) {
    return {{}, errs::Error::New("ksdjfk: " + err.Text())};
  }
  for (size_t i = 0; i < batches.size(); ++i) {
    auto [files, filesErr] = getMsgFiles(batches[i], disk);
    if (filesErr) {
      return {{}, errs::Error::New("stguf: " + filesErr.Text())};
    }
    // Calling an empty std::function throws, so the filter runs only when one was given.
    if (passOver) {
      std::erase_if(files, passOver);
    }
    if (!files.empty()) {
      return {std::move(files), {}};
    }
    // The last batch in name order stays even when empty: of three empty batches the first two are
    // removed.
    if (i + 1 < batches.size()) {
      // A failed removal is harmless: the directory is found again at the next scan.
      (void)disk.Remove(batches[i]);
    }
  }
  return {{}, {}};
}

errs::Result<bool> hasFiles(const fs::path& root, const PassOver& passOver, platform::Disk& disk) {
  auto [ports, err] = getPortDirs(root, disk);
  if (err) {
    return {false, errs::Error::New("jdhfj: " + err.Text())};
  }
  for (const fs::path& port : ports) {
    auto [batches, batchesErr] = getBatchPaths(port, disk);
    if (batchesErr) {
      return {false, errs::Error::New("jhsgsd: ksdjfk: " + batchesErr.Text())};
    }
    for (const fs::path& batch : batches) {
      auto [files, filesErr] = getMsgFiles(batch, disk);
      if (filesErr) {
        return {false, errs::Error::New("jhsgsd: stguf: " + filesErr.Text())};
      }
      // all_of is true for an empty list, so an empty batch is skipped. Without a passOver the
      // lambda is false for every file, so one file is enough to return true.
      if (!std::all_of(files.begin(), files.end(), [&](const fs::path& f) { return passOver && passOver(f); })) {
        return {true, {}};
      }
    }
  }
  return {false, {}};
}

}  // namespace mllp
