#include "platform/fileflush.h"

#include <windows.h>
#include <sddl.h>

#include <string>

#include "platform/windows/private_access.h"

namespace platform::os {
namespace {

errs::Error winError(const char* op, const std::filesystem::path& path, DWORD err = GetLastError()) {
  return errs::Error::New(std::string(op) + " " + errs::PathText(path) + ": error " + std::to_string(err));
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) {
      CloseHandle(h_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// A new file that only SYSTEM, Administrators and the writer may open. A file left by a crash would
// keep its old DACL (CREATE_ALWAYS does not apply ours to an existing file), so it is removed first.
errs::Result<HANDLE> createPrivately(const std::filesystem::path& file) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(PrivateSddl(L"").c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return {INVALID_HANDLE_VALUE, winError("secure", file)};
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  DeleteFileW(file.c_str());
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    return {h, winError("CreateFile", file, err)};
  }
  return {h, errs::Error()};
}

errs::Result<HANDLE> createShared(const std::filesystem::path& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return {h, h == INVALID_HANDLE_VALUE ? winError("CreateFile", file) : errs::Error()};
}

}  // namespace

errs::Error WriteNewFile(const std::filesystem::path& file, std::string_view data, FileAccess access, bool flush) {
  auto [created, err] = access == FileAccess::kOwnerOnly ? createPrivately(file) : createShared(file);
  if (err) {
    return err;
  }
  Handle h(created);
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h.get(), data.data(), chunk, &written, nullptr)) {
      return winError("WriteFile", file);
    }
    data.remove_prefix(written);
  }
  if (flush && !FlushFileBuffers(h.get())) {
    return winError("FlushFileBuffers", file);
  }
  return errs::Error();
}

// The one whole-volume flush, through a volume handle, is for administrators only: each file is
// flushed through the handle that wrote it instead, and ChooseFlush never asks for this.
errs::Result<std::unique_ptr<FileSystemFlush>> OpenFileSystemFlush(const std::filesystem::path& dir) {
  return {nullptr, errs::Error::New("no whole-file-system flush on Windows: " + errs::PathText(dir))};
}

// MOVEFILE_WRITE_THROUGH covers only a move made as a copy and a delete (another volume); a rename
// within a directory is a change of the directory, which FlushDirectory puts on the disk.
errs::Error RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return winError("MoveFileEx", from);
  }
  return errs::Error();
}

// Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
errs::Error RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return winError("MoveFileEx", from);
  }
  return errs::Error();
}

// A directory opens only with backup semantics, and a flush needs write access to what it flushes.
// A flush of a directory handle writes the directory's pending metadata, its entries, and asks the
// storage to empty its cache (FlushFileBuffers, i.e. NtFlushBuffersFile with no flags): the names
// created, renamed or removed in it are on the disk when this returns.
errs::Error FlushDirectory(const std::filesystem::path& dir) {
  const std::filesystem::path at = dir.empty() ? std::filesystem::path(L".") : dir;
  Handle h(CreateFileW(at.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    return winError("CreateFile", at);
  }
  if (!FlushFileBuffers(h.get())) {
    return winError("FlushFileBuffers", at);
  }
  return errs::Error();
}

FileSystemFacts FactsOf(const std::filesystem::path&) { return FileSystemFacts(); }

errs::Error AppendFile(const std::filesystem::path& file, std::string_view data) {
  // Shared for reading and writing, so that a command appending beside the relay, or a reader,
  // is never refused; FILE_APPEND_DATA without FILE_WRITE_DATA makes each write land at the end.
  Handle h(CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    return winError("CreateFile", file);
  }
  DWORD written = 0;
  if (!WriteFile(h.get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) || written != data.size()) {
    return winError("WriteFile", file);
  }
  return errs::Error();
}

}  // namespace platform::os
