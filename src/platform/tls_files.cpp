#include "platform/tls_files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "cloud/errs/errors.h"

namespace platform {

std::string TlsFileError(const std::filesystem::path& file, std::string_view reason) {
  return errs::PathText(file) + ": " + std::string(reason);
}

std::string ReadTlsFile(const std::filesystem::path& file, std::string& bytes) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    return TlsFileError(file, "missing");
  }
  if (!std::filesystem::is_regular_file(file, ec)) {
    return TlsFileError(file, ec ? "cannot be read: " + ec.message() : "cannot be read: not a regular file");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return TlsFileError(file, std::string("cannot be read: ") + std::strerror(errno));
  }
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) {
    return TlsFileError(file, "cannot be read");
  }
  bytes = std::move(all).str();
  return "";
}

std::string ReadTlsIdentity(const TlsFiles& files, std::string& bytes, std::string& password) {
  password.clear();
  if (std::string err = ReadTlsFile(files.identity, bytes); !err.empty() || files.password.empty()) {
    return err;
  }
  std::string text;
  if (std::string err = ReadTlsFile(files.password, text); !err.empty()) {
    return err;
  }
  password = text.substr(0, text.find_first_of("\r\n"));
  return "";
}

}  // namespace platform
