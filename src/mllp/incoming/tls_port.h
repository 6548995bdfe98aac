// A port's TLS: the files in its "tls" directory, the credentials made from them, and the handshake
// that opens each of its connections.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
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
  // Loads the port's files at its start; `error` names the file and what is wrong with it. A port
  // that starts without a client bundle is logged as accepting any client. `loaded`, when set, is
  // told what each certificate taken says: the first and every renewal.
  static std::pair<TlsPort, std::string> Open(const std::filesystem::path& portDir,
                                               std::function<void(platform::TlsIdentityFacts)> loaded = {});

  bool Enabled() const { return dir_.has_value(); }

  // The credentials for the next connection: loaded again when the files changed since they were
  // last read. Files that fail then are logged once, and the credentials in use stay. Once the port
  // checks client certificates it keeps doing so: a reload without a readable client bundle fails.
  std::shared_ptr<const platform::TlsCredentials> Current();

 private:
  // What tells a change: each file's presence, size and modification time.
  using Stamp = std::vector<std::string>;

  std::string load();
  Stamp stamp() const;

  std::optional<std::filesystem::path> dir_;
  std::shared_ptr<const platform::TlsCredentials> creds_;
  std::function<void(platform::TlsIdentityFacts)> onLoad_;
  Stamp loaded_;  // the stamp of the files last read, good or not
  // Set by the first credentials that check clients, never cleared: a client bundle missing for a
  // moment (an operator's copy of the files) must not let any client in.
  bool verifiesClients_ = false;
};

// Opens TLS on a new connection with a session of the credentials, by handshake() below. True when
// the connection may be served; a plain port (no credentials) always may.
asio::awaitable<bool> startTls(std::shared_ptr<Connection> c, std::shared_ptr<const platform::TlsCredentials> creds);

// Sends the session's close_notify, so that the client sees an end on purpose rather than a cut;
// nothing for a plain connection or a failed session.
asio::awaitable<void> closeTls(std::shared_ptr<Connection> c);

// The handshake of the connection's session, within the read deadline, each wait for bytes at most
// the byte wait. Logs the version, cipher and client agreed, or why it failed; true on success.
asio::awaitable<bool> handshake(std::shared_ptr<Connection> c);

}  // namespace mllp
