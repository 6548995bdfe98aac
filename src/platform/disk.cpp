/*
 * Implements the Disk interface on the real file system and builds durable operations on top of
 * it. OsDisk sends writes, renames and flushes to the platform's os functions and does listing,
 * reading and removal with the standard library, turning failures into error values.
 * MakeDirectories and ReplaceFile take any Disk and depend on the order of its calls: contents are
 * flushed before a rename, and a directory after its entries change. ChooseFlush decides from file
 * system facts how a group of files is flushed.
 */
#include "platform/disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/fileflush.h"
#include "cloud/errs/errors.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Picks out shortages and interruptions that may clear without anyone changing the file, so a
// caller can tell them from lasting errors such as a missing file.
bool passesByItself(int err) {
  switch (static_cast<std::errc>(err)) {
    case std::errc::too_many_files_open:
    case std::errc::too_many_files_open_in_system:
    case std::errc::not_enough_memory:
    case std::errc::interrupted:
    case std::errc::resource_unavailable_try_again:
      return true;
    default:
      return false;
  }
}

// Why the file could not be opened for reading: the stream keeps the reason in errno.
errs::Error openFailure(const fs::path& file) {
  // Saved first, because building the message may itself change errno.
  const int err = errno;
  std::string why = "open " + errs::PathText(file) + ": " + (err != 0 ? std::strerror(err) : "cannot be read");
  if (passesByItself(err)) {
    why += std::string(" ") + std::string(kPassingFailureMark);
  }
  return errs::Error::New(std::move(why));
}

class OsDisk : public Disk {
 public:
  errs::Error WriteNewFile(const fs::path& file, std::string_view data, FileAccess access) override {
    // The last argument is the only difference from WriteFlushedFile, which passes true to have
    // the data flushed.
    return os::WriteNewFile(file, data, access, false);
  }
  errs::Error WriteFlushedFile(const fs::path& file, std::string_view data, FileAccess access) override {
    return os::WriteNewFile(file, data, access, true);
  }
  errs::Result<std::unique_ptr<FileSystemFlush>> OpenFileSystemFlush(const fs::path& dir) override {
    return os::OpenFileSystemFlush(dir);
  }
  errs::Error Rename(const fs::path& from, const fs::path& to) override { return os::RenameFile(from, to); }
  errs::Error RenameNoReplace(const fs::path& from, const fs::path& to) override {
    return os::RenameNoReplace(from, to);
  }
  errs::Error FlushDirectory(const fs::path& dir) override { return os::FlushDirectory(dir); }

  errs::Result<bool> MakeDirectory(const fs::path& dir) override {
    std::error_code ec;
    bool created = fs::create_directory(dir, ec);
    // A directory that already exists is a success with `created` false; an error counts only if
    // no directory is there afterwards.
    if (ec && !fs::is_directory(dir)) {
      return {false, errs::Error::New("mkdir " + errs::PathText(dir) + ": " + ec.message())};
    }
    return {created, errs::Error()};
  }

  errs::Result<std::vector<DiskEntry>> List(const fs::path& dir) override {
    std::vector<DiskEntry> entries;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      // Kept apart from `ec`, so an entry whose kind can't be read is listed as a non-directory
      // instead of ending the listing.
      std::error_code kindEc;
      bool isDir = it->is_directory(kindEc);
      entries.push_back({it->path(), isDir && !kindEc});
    }
    // A failure partway discards the entries gathered so far, so a caller never takes a partial
    // list for a full one.
    if (ec) {
      return {{}, errs::Error::New("open " + errs::PathText(dir) + ": " + ec.message())};
    }
    return {std::move(entries), errs::Error()};
  }

  errs::Error Remove(const fs::path& path) override {
    std::error_code ec;
    // Removes a directory with everything in it; a path that doesn't exist is not an error.
    fs::remove_all(path, ec);
    return ec ? errs::Error::New("remove " + errs::PathText(path) + ": " + ec.message()) : errs::Error();
  }

  FileSystemFacts Facts(const fs::path& dir) override { return os::FactsOf(dir); }

  errs::Result<std::string> ReadFile(const fs::path& file) override {
    // Cleared so that openFailure can't report a stale reason left by an earlier call.
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      return {"", openFailure(file)};
    }
    // One read of the whole size: a month of journal is read this way by find, and byte by byte
    // through a stream iterator it took seconds per hundred megabytes.
    std::error_code sizeErr;
    const auto size = fs::file_size(file, sizeErr);
    // If the size can't be had, this starts empty and the append below reads the whole file.
    std::string data(sizeErr ? 0 : static_cast<size_t>(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    // Drops the unused tail when the file shrank after its size was taken.
    data.resize(static_cast<size_t>(in.gcount()));
    // A file that grew since its size was taken is read to its end.
    data.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
      return {"", errs::Error::New("read " + errs::PathText(file) + ": input/output error")};
    }
    return {std::move(data), errs::Error()};
  }

  errs::Result<size_t> ReadRange(const fs::path& file, int64_t offset, std::span<char> into) override {
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      return {0, openFailure(file)};
    }
    in.seekg(offset);
    in.read(into.data(), static_cast<std::streamsize>(into.size()));
    // Reaching the end sets both fail and eof and is not an error: 32 bytes asked for at offset 90
    // of a 100-byte file return 10. Callers must use the returned count, not the span's size.
    if (in.bad() || (in.fail() && !in.eof())) {
      return {0, errs::Error::New("read " + errs::PathText(file) + ": input/output error")};
    }
    return {static_cast<size_t>(in.gcount()), errs::Error()};
  }

  errs::Result<int64_t> FileSize(const fs::path& file) override {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) {
      return {0, errs::Error::New("stat " + errs::PathText(file) + ": " + ec.message())};
    }
    return {static_cast<int64_t>(size), errs::Error()};
  }

  errs::Result<bool> Exists(const fs::path& path) override {
    std::error_code ec;
    // A missing path gives false without an error; `ec` is set only when the answer can't be
    // determined.
    const bool exists = fs::exists(path, ec);
    if (ec) {
      return {false, errs::Error::New("stat " + errs::PathText(path) + ": " + ec.message())};
    }
    return {exists, errs::Error()};
  }

  errs::Error AppendFile(const fs::path& file, std::string_view data) override { return os::AppendFile(file, data); }
};

// Linux file-system magic numbers (linux/magic.h) of local kernel file systems whose syncfs
// flushes their data and, since 5.8, reports write-back errors.
constexpr uint64_t kWholeFlushSound[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // XFS
    0x9123683E,  // btrfs
    0xF2F52010,  // F2FS
    0x3153464A,  // JFS
};

}  // namespace

Disk& RealDisk() {
  static OsDisk* const disk = new OsDisk();  // never destroyed: tasks may write while the process ends
  return *disk;
}

// Looks only at the end of the text, so code that wraps such an error must put its own words in
// front, or the mark is no longer found.
bool IsPassingFailure(const errs::Error& err) { return err && err.Text().ends_with(kPassingFailureMark); }

// Creates the path one level at a time, from the top. For "/a/b" it skips "/", then makes "/a" and
// "/a/b", flushing the parent of each directory it created before going deeper. Levels that
// already existed are not flushed, and the first error ends the walk, leaving earlier levels in
// place.
errs::Error MakeDirectories(Disk& disk, const fs::path& dir) {
  fs::path made;
  for (const fs::path& part : dir) {
    made /= part;
    if (part == made.root_path() || part == made.root_name() || part == made.root_directory()) {
      continue;  // the root (and on Windows the drive) always exists
    }
    auto [created, err] = disk.MakeDirectory(made);
    if (err) {
      return err;
    }
    if (created) {
      if (errs::Error flushErr = disk.FlushDirectory(made.has_parent_path() ? made.parent_path() : fs::path("."))) {
        return flushErr;
      }
    }
  }
  return errs::Error();
}

// Writes and flushes a temporary file beside the target, then renames it over the target. The
// flush must come first: otherwise a crash could leave the new name on incomplete contents. A
// failure up to the rename returns with the temporary file removed.
errs::Error ReplaceFile(Disk& disk, const fs::path& file, std::string_view bytes, FileAccess access) {
  fs::path tmp = file;
  tmp += ".tmp";
  errs::Error err = disk.WriteFlushedFile(tmp, bytes, access);
  if (!err) {
    err = disk.Rename(tmp, file);
  }
  if (err) {
    (void)disk.Remove(tmp);  // the failure already answered says more than this one would
    return err;
  }
  // An error from here means the new contents are already in place but the rename may not survive
  // a crash.
  return disk.FlushDirectory(file.has_parent_path() ? file.parent_path() : fs::path("."));
}

// The forced setting wins over everything, then the file system type must be listed, then the
// kernel must be new enough: ext4 on 5.7 gets each-file flushing, on 5.8 or 6.1 one flush per
// group. Unknown types fall to the each-file side.
FlushChoice ChooseFlush(const FileSystemFacts& facts, bool forceEachFile) {
  if (forceEachFile) {
    return {FlushMode::kEachFile, "each file (set by flushEachFile)"};
  }
  if (std::find(std::begin(kWholeFlushSound), std::end(kWholeFlushSound), facts.type) == std::end(kWholeFlushSound)) {
    return {FlushMode::kEachFile, "each file (file system not known to flush with syncfs)"};
  }
  if (facts.kernelMajor < 5 || (facts.kernelMajor == 5 && facts.kernelMinor < 8)) {
    return {FlushMode::kEachFile, "each file (kernel older than 5.8: syncfs reports no write-back error)"};
  }
  return {FlushMode::kWholeFileSystem, "the whole file system once per group (syncfs)"};
}

}  // namespace platform
