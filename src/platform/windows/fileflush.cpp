#include "platform/fileflush.h"

#include <windows.h>

#include <string>

namespace platform {
namespace {

errs::Error winError(const char* op, const std::filesystem::path& path) {
  return errs::Error::New(std::string(op) + " " + path.string() + ": error " + std::to_string(GetLastError()));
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

}  // namespace

errs::Error WriteNewFile(const std::filesystem::path& file, std::string_view data) {
  Handle h(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    return winError("CreateFile", file);
  }
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(h.get(), data.data(), chunk, &written, nullptr)) {
      return winError("WriteFile", file);
    }
    data.remove_prefix(written);
  }
  return errs::Error();
}

errs::Error FlushFiles(const std::vector<std::filesystem::path>& files) {
  for (const std::filesystem::path& file : files) {
    Handle h(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
      return winError("CreateFile", file);
    }
    if (!FlushFileBuffers(h.get())) {
      return winError("FlushFileBuffers", file);
    }
  }
  return errs::Error();
}

errs::Error RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return winError("MoveFileEx", from);
  }
  return errs::Error();
}

// MOVEFILE_WRITE_THROUGH has already put each rename on the disk.
errs::Error FlushDirectory(const std::filesystem::path&) { return errs::Error(); }

}  // namespace platform
