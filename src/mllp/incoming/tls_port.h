// A port's TLS: the files in its "tls" directory, the credentials made from them, and the handshake
// that opens each of its connections.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tls.h"

namespace mllp {

struct Connection;

// The files a port's "tls" directory may hold.
inline constexpr const char* kTlsDir = "tls";
inline constexpr const char* kTlsIdentity = "server.p12";
inline constexpr const char* kTlsPassword = "server.pass";
inline constexpr const char* kTlsClientCAs = "client-ca.pem";

// Owned by the port's accept loop alone. A port whose directory has no "tls" stays plain.
class TlsPort {
 public:
  // Loads the port's files at its start; `error` names the file and what is wrong with it.
  static std::pair<TlsPort, std::string> Open(const std::filesystem::path& portDir);

  bool Enabled() const { return dir_.has_value(); }

  // The credentials for the next connection: loaded again when the files changed since they were
  // last read. Files that fail then are logged once, and the credentials in use stay.
  std::shared_ptr<const platform::TlsCredentials> Current();

 private:
  // What tells a change: each file's presence, size and modification time.
  using Stamp = std::vector<std::string>;

  std::string load();
  Stamp stamp() const;

  std::optional<std::filesystem::path> dir_;
  std::shared_ptr<const platform::TlsCredentials> creds_;
  Stamp loaded_;  // the stamp of the files last read, good or not
};

// Opens TLS on a new connection with a session of the credentials, by handshake() below. True when
// the connection may be served; a plain port (no credentials) always may.
asio::awaitable<bool> startTls(std::shared_ptr<Connection> c, std::shared_ptr<const platform::TlsCredentials> creds);

// The handshake of the connection's session, within the read deadline, each wait for bytes at most
// the byte wait. Logs the version, cipher and client agreed, or why it failed; true on success.
asio::awaitable<bool> handshake(std::shared_ptr<Connection> c);

}  // namespace mllp
