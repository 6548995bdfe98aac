/*
 * Reads the files of a TLS identity and formats certificate addresses as text. Failures come back
 * as text naming the file, and an empty string means success; ReadTlsIdentity() relies on that to
 * pass on errors from ReadTlsFile().
 */
#include "platform/tls_files.h"

#include <cerrno>
#include <cstdio>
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
  // Checked before opening, because opening a named pipe can block.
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
  // With no password file this returns the empty error, a success with the password left cleared.
  if (std::string err = ReadTlsFile(files.identity, bytes); !err.empty() || files.password.empty()) {
    return err;
  }
  std::string text;
  if (std::string err = ReadTlsFile(files.password, text); !err.empty()) {
    return err;
  }
  // Only the first line counts, so "abc\r\n" gives "abc"; without a line end the whole text is
  // taken.
  password = text.substr(0, text.find_first_of("\r\n"));
  return "";
}

std::string AddressText(const unsigned char* bytes, std::size_t size) {
  // The longest IPv6 text needs 40 bytes: 32 digits, 7 colons and the terminator. Any size other
  // than 4 or 16 gives an empty string.
  char text[48] = {};
  if (size == 4) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  } else if (size == 16) {
    for (std::size_t i = 0; i < 16; i += 2) {
      const std::size_t used = std::strlen(text);
      std::snprintf(text + used, sizeof text - used, i ? ":%x" : "%x", (bytes[i] << 8) | bytes[i + 1]);
    }
  }
  return text;
}

}  // namespace platform
