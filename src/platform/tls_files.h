// Reading a port's TLS files, shared by both systems' TLS code.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// "<file>: <reason>", the form of every complaint about a TLS file.
std::string TlsFileError(const std::filesystem::path& file, std::string_view reason);

// The whole of a regular file into `bytes`; returns "" or the complaint.
std::string ReadTlsFile(const std::filesystem::path& file, std::string& bytes);

// The identity's password: the file's first line (no password for an empty path).
std::string ReadTlsPassword(const std::filesystem::path& file, std::string& password);

}  // namespace platform
