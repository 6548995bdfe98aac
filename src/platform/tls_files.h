// Reading a port's TLS files, shared by both systems' TLS code.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/tls.h"

namespace platform {

// "<file>: <reason>", the form of every complaint about a TLS file.
std::string TlsFileError(const std::filesystem::path& file, std::string_view reason);

// The whole of a regular file into `bytes`; returns "" or the complaint.
std::string ReadTlsFile(const std::filesystem::path& file, std::string& bytes);

// An IPv4 (4 bytes) or IPv6 (16 bytes) address of a certificate's names as text; "" for other sizes.
std::string AddressText(const unsigned char* bytes, std::size_t size);

// The identity file's bytes and its password (the password file's first line; none without one).
std::string ReadTlsIdentity(const TlsFiles& files, std::string& bytes, std::string& password);

}  // namespace platform
