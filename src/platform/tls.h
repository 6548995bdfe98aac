// TLS for a listening port with the system's own library (OpenSSL on POSIX, Schannel on Windows).
// A session does no I/O: the caller hands it the bytes that came from the peer and sends the bytes
// it gives back, so one piece of network code serves both systems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The files that make a port's server identity.
struct TlsFiles {
  std::filesystem::path identity;   // PKCS#12: the server certificate, its chain and private key
  std::filesystem::path password;   // the identity's password; an empty path: no password
  std::filesystem::path clientCAs;  // PEM issuers a client certificate must chain to; empty: no client check
};

// Loaded once per set of files, shared by every session made from it.
class TlsCredentials;

struct TlsLoaded {
  std::shared_ptr<const TlsCredentials> creds;
  std::string error;  // empty on success; otherwise "<file>: <reason>", never a key or a password
  std::vector<std::string> notes;  // what the load changed on the system, for the log
};

// Reads and checks the files: readable, a certificate that matches its key and is valid now, and
// at least one issuer in the client bundle when there is one.
TlsLoaded LoadTlsCredentials(const TlsFiles& files);

// Whether a client must present a certificate that chains to the client bundle.
bool VerifiesClients(const TlsCredentials& creds);

// What the certificate of loaded credentials says, for an operator checking the set-up.
struct TlsIdentityFacts {
  std::string subject;
  std::vector<std::string> names;  // the DNS names and addresses it is valid for
  std::string issuer;
  int64_t notAfter = 0;        // Unix seconds
  bool checksClients = false;  // a client must present a certificate from the accepted issuers
};

TlsIdentityFacts DescribeTlsIdentity(const TlsCredentials& creds);

// What a finished handshake agreed on.
struct TlsPeer {
  std::string version;  // "TLSv1.2" or "TLSv1.3"
  std::string cipher;
  std::string subject;  // the client certificate's subject; empty when none was asked for
};

class TlsSession {
 public:
  virtual ~TlsSession() = default;

  // Takes bytes received from the peer: the handshake advances, and once it is done the application
  // data is appended to `plain`. Returns "" or the reason the session failed ("EOF" when the peer
  // closed it); a failed session stays failed.
  virtual std::string Receive(std::string_view wire, std::string& plain) = 0;
  // Encrypts `plain` into the bytes waiting to be sent; returns "" or the reason it failed.
  virtual std::string Seal(std::string_view plain) = 0;
  // Ends an open session, or one the peer closed, with a close_notify alert among the bytes waiting
  // to be sent; nothing can be sealed after it. Does nothing to a session that failed.
  virtual void Close() = 0;
  // The bytes waiting to be sent (handshake messages, alerts, sealed data); taken by the call.
  virtual std::string TakeOutgoing() = 0;
  virtual bool HasOutgoing() const = 0;
  virtual bool Established() const = 0;
  // Why the session failed; empty while it has not.
  virtual const std::string& Failure() const = 0;
  virtual TlsPeer Peer() const = 0;
};

// A server-side session; TLS 1.2 and 1.3 only, no session resumption, no renegotiation.
std::unique_ptr<TlsSession> NewTlsSession(std::shared_ptr<const TlsCredentials> creds);

}  // namespace platform
