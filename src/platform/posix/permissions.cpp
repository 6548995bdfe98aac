/*
 * Reads and narrows the permission bits of files. MakeDirectoryPrivate changes nothing here and
 * reports no error.
 */
#include "platform/permissions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

errs::Error posixError(const char* op, const std::filesystem::path& path) {
  return errs::Error::New(std::string(op) + " " + errs::PathText(path) + ": " + std::strerror(errno));
}

}  // namespace

errs::Result<bool> MakeDirectoryPrivate(const std::filesystem::path&) { return {false, errs::Error()}; }

// Answers true when it changed the mode. A missing file counts as nothing to do, not as an error.
errs::Result<bool> MakeFileOwnerOnly(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {false, errs::Error()};
    }
    return {false, posixError("stat", file)};
  }
  // Mode 0640 has the group read bit set, so it becomes 0600; 0400 has no group or other bits and
  // stays 0400.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
    return {false, errs::Error()};
  }
  if (::chmod(file.c_str(), S_IRUSR | S_IWUSR) != 0) {
    return {false, posixError("chmod", file)};
  }
  return {true, errs::Error()};
}

errs::Result<std::string> DescribeAccess(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {"", posixError("stat", path)};
  }
  char text[8];
  // The mask drops the file type: a regular file's 0100644 prints as "0644".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return {text, errs::Error()};
}

}  // namespace platform
