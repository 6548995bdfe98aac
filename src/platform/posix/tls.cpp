/*
 * Runs the server side of TLS with OpenSSL on memory buffers, without touching a socket.
 * LoadTlsCredentials builds one context from the identity file and the optional client CA bundle,
 * and sessions share it. A session takes wire bytes through Receive and plain text through Seal;
 * both can leave bytes for the peer, which the caller must collect with TakeOutgoing and send.
 * Errors travel as text, with an empty string for success. OpenSSL queues its errors per thread,
 * so the code empties that queue around its calls to keep an old error from explaining a new
 * failure.
 */
#include "platform/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "platform/tls_files.h"

namespace platform {

// One deleter serves the OpenSSL handles, the pointer type choosing the overload. For a
// certificate stack it releases the certificates along with the stack itself.
struct OpenSslFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(SSL* p) const { SSL_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(PKCS12* p) const { PKCS12_free(p); }
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// Keeps the context alive for as long as a session or caller shares it. The accessor hands out a
// non-const pointer from a const object because OpenSSL's functions ask for one.
class TlsCredentials {
 public:
  explicit TlsCredentials(Owned<SSL_CTX> ctx) : ctx_(std::move(ctx)) {}
  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  Owned<SSL_CTX> ctx_;
};

namespace {

// TLS 1.2 suites with forward secrecy and authenticated encryption; TLS 1.3 keeps its defaults.
constexpr const char* kTls12Ciphers = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!SHA1";
constexpr unsigned char kSessionContext[] = "ks_hl7socket";

// The reason of the oldest queued OpenSSL error (the queue is emptied), or `fallback`.
std::string openSslReason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  // Some codes have no reason text, and then the null pointer leads to the fallback just as an
  // empty queue does.
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : std::string(fallback);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The data lies inside the BIO and has no terminating zero, so it is copied by length while the
  // BIO still exists.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string timeText(const ASN1_TIME* when) {
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(out.get(), when);
  return bioText(out.get());
}

// Not expired and already valid.
std::string checkValidNow(const std::filesystem::path& file, X509* cert) {
  // The comparison is negative when the given time is not later than now, so a negative result for
  // the end date means expired.
  if (X509_cmp_current_time(X509_get0_notAfter(cert)) < 0) {
    return TlsFileError(file, "certificate expired on " + timeText(X509_get0_notAfter(cert)));
  }
  if (X509_cmp_current_time(X509_get0_notBefore(cert)) > 0) {
    return TlsFileError(file, "certificate not valid before " + timeText(X509_get0_notBefore(cert)));
  }
  return "";
}

// Puts the server's key, certificate and chain into the context. Reading, parsing and the date
// check come first, so a file that fails them leaves the context unchanged.
std::string useIdentity(SSL_CTX* ctx, const TlsFiles& files) {
  std::string bytes;
  std::string password;
  if (std::string err = ReadTlsIdentity(files, bytes, password); !err.empty()) {
    return err;
  }
  // The BIO reads `bytes` in place without a copy, so the string must outlive it.
  Owned<BIO> in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  Owned<PKCS12> p12(d2i_PKCS12_bio(in.get(), nullptr));
  if (!p12) {
    ERR_clear_error();
    return TlsFileError(files.identity, "not a PKCS#12 file");
  }
  EVP_PKEY* rawKey = nullptr;
  X509* rawCert = nullptr;
  STACK_OF(X509)* rawChain = nullptr;
  int parsed = PKCS12_parse(p12.get(), password.c_str(), &rawKey, &rawCert, &rawChain);
  // Ownership is taken before the result is examined, so that the returns below release whatever
  // the parse produced.
  Owned<EVP_PKEY> key(rawKey);
  Owned<X509> cert(rawCert);
  Owned<STACK_OF(X509)> chain(rawChain);
  if (parsed != 1) {
    ERR_clear_error();
    return TlsFileError(files.identity, "cannot be opened: wrong password or damaged file");
  }
  if (!key) {
    return TlsFileError(files.identity, "holds no private key");
  }
  // The parse pairs the key with its certificate; a file without that pair is a mismatch.
  if (!cert) {
    return TlsFileError(files.identity, "holds no certificate that matches its private key");
  }
  if (std::string err = checkValidNow(files.identity, cert.get()); !err.empty()) {
    return err;
  }
  // The certificate goes in first, because setting the key then checks it against that
  // certificate. The context takes its own references, so the local owners may still release
  // theirs.
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return TlsFileError(files.identity, "cannot be used: " + openSslReason("rejected"));
  }
  // The chain is null when the file holds no further certificates. add1 takes an extra reference,
  // leaving the stack to free its own.
  for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain.get(), i)) != 1) {
      return TlsFileError(files.identity, "chain cannot be used: " + openSslReason("rejected"));
    }
  }
  return "";
}

// Client certificates must chain to one of the bundle's issuers; their names are offered to clients.
std::string useClientCAs(SSL_CTX* ctx, const std::filesystem::path& file) {
  std::string bytes;
  if (std::string err = ReadTlsFile(file, bytes); !err.empty()) {
    return err;
  }
  Owned<BIO> in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int count = 0;
  while (Owned<X509> ca{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store, ca.get()) != 1 || SSL_CTX_add_client_CA(ctx, ca.get()) != 1) {
      return TlsFileError(file, "certificate cannot be used: " + openSslReason("rejected"));
    }
    ++count;
  }
  // Reaching the end of the bundle queues a "no start line" error, which must not surface later as
  // the reason for something else.
  ERR_clear_error();
  if (count == 0) {
    return TlsFileError(file, "holds no PEM certificate");
  }
  // SSL_VERIFY_PEER alone would let a client connect without a certificate; the second flag makes
  // the handshake fail in that case.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  return "";
}

Owned<SSL_CTX> newServerContext() {
  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    return ctx;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_TICKET |
                                     SSL_OP_NO_COMPRESSION);
  // For TLS 1.3, SSL_OP_NO_TICKET only changes the kind of ticket, so the count must be zero as
  // well. With the cache off too, sessions are not resumed and a returning client goes through a
  // full handshake.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // Less one for the terminating zero: 12 bytes, within OpenSSL's limit of 32.
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  return ctx;
}

// One server-side connection between two memory BIOs: in_ holds bytes from the peer, out_ bytes
// for it. A non-empty failure_ is final: Receive and Seal then only repeat it. It holds "EOF"
// after the peer's orderly close, "closed" after a local one, or else a reason. When ssl_ is null,
// failure_ is set, so methods test failure_ before using ssl_.
class OpenSslSession : public TlsSession {
 public:
  explicit OpenSslSession(std::shared_ptr<const TlsCredentials> creds)
      : creds_(std::move(creds)), ssl_(SSL_new(creds_->ctx())) {
    if (!ssl_) {
      failure_ = "cannot start a TLS session: " + openSslReason("out of memory");
      return;
    }
    // An empty memory BIO reports "retry" rather than end of file, which is why running out of
    // input appears as SSL_ERROR_WANT_READ in failed().
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in_, out_);  // the session owns both from here
    SSL_set_accept_state(ssl_.get());
  }

  // Feeds wire bytes in and appends the decrypted text to `plain`. Text can arrive together with a
  // failure: data followed by the peer's close fills `plain` and answers "EOF", so the caller
  // should look at both.
  std::string Receive(std::string_view wire, std::string& plain) override {
    if (!failure_.empty()) {
      return failure_;
    }
    ERR_clear_error();
    if (!wire.empty()) {
      BIO_write(in_, wire.data(), static_cast<int>(wire.size()));
    }
    if (!SSL_is_init_finished(ssl_.get())) {
      int r = SSL_do_handshake(ssl_.get());
      if (r != 1) {
        // A partial handshake, such as after the client's first message, answers "" here, with the
        // server's reply waiting in out_.
        return failed(r);
      }
    }
    char chunk[16384];
    // Reads until OpenSSL runs dry. One read yields at most one record, so stopping earlier would
    // strand further records until more wire bytes came.
    for (;;) {
      int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
      if (n <= 0) {
        return failed(n);
      }
      plain.append(chunk, static_cast<size_t>(n));
    }
  }

  // Call it once Established() holds: before that, SSL_write would attempt the handshake, and a
  // lack of input would be recorded as a lasting failure.
  std::string Seal(std::string_view plain) override {
    if (!failure_.empty()) {
      return failure_;
    }
    ERR_clear_error();
    if (!plain.empty() && SSL_write(ssl_.get(), plain.data(), static_cast<int>(plain.size())) <= 0) {
      failure_ = openSslReason("write failed");
    }
    return failure_;
  }

  // Queues the closing alert in out_, so TakeOutgoing is still needed afterwards. After "EOF" this
  // answers the peer's close; after other failures OpenSSL must not be asked to shut down. The
  // sent flag prevents a second alert.
  void Close() override {
    bool usable = failure_.empty() || failure_ == "EOF";
    if (usable && ssl_ && SSL_is_init_finished(ssl_.get()) && !(SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN)) {
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    if (failure_.empty()) {
      failure_ = "closed";
    }
  }

  std::string TakeOutgoing() override {
    // Works after a failure too, so an alert explaining a refused handshake can still reach the
    // peer.
    std::string bytes(HasOutgoing() ? BIO_ctrl_pending(out_) : 0, '\0');
    if (!bytes.empty()) {
      int n = BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()));
      bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return bytes;
  }

  bool HasOutgoing() const override { return out_ != nullptr && BIO_ctrl_pending(out_) > 0; }
  bool Established() const override { return failure_.empty() && SSL_is_init_finished(ssl_.get()); }
  const std::string& Failure() const override { return failure_; }

  TlsPeer Peer() const override {
    TlsPeer peer{SSL_get_version(ssl_.get()), SSL_get_cipher_name(ssl_.get()), ""};
    // get0 lends the certificate without a reference, so it must not be freed here. Without a
    // client certificate the subject stays empty.
    if (X509* cert = SSL_get0_peer_certificate(ssl_.get())) {
      Owned<BIO> out(BIO_new(BIO_s_mem()));
      X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
      peer.subject = bioText(out.get());
    }
    return peer;
  }

 private:
  // Wanting more input is no failure; anything else ends the session with its reason.
  std::string failed(int result) {
    // Must directly follow the failing call, since it consults the error queue that openSslReason
    // empties.
    int code = SSL_get_error(ssl_.get(), result);
    if (code == SSL_ERROR_WANT_READ) {
      return "";
    }
    if (code == SSL_ERROR_ZERO_RETURN) {
      failure_ = "EOF";
      return failure_;
    }
    failure_ = openSslReason("connection failed");
    // Adds the specific cause to OpenSSL's general reason, as in "certificate verify failed:
    // certificate has expired".
    if (long verify = SSL_get_verify_result(ssl_.get()); verify != X509_V_OK) {
      failure_ += std::string(": ") + X509_verify_cert_error_string(verify);
    }
    return failure_;
  }

  std::shared_ptr<const TlsCredentials> creds_;
  Owned<SSL> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  std::string failure_;
};

}  // namespace

TlsLoaded LoadTlsCredentials(const TlsFiles& files) {
  ERR_clear_error();
  Owned<SSL_CTX> ctx = newServerContext();
  if (!ctx) {
    return {nullptr, "TLS cannot start: " + openSslReason("out of memory"), {}};
  }
  std::string err = useIdentity(ctx.get(), files);
  // Without a CA bundle the context keeps its default mode and asks clients for no certificate.
  if (err.empty() && !files.clientCAs.empty()) {
    err = useClientCAs(ctx.get(), files.clientCAs);
  }
  if (!err.empty()) {
    return {nullptr, err, {}};
  }
  return {std::make_shared<const TlsCredentials>(std::move(ctx)), "", {}};
}

bool VerifiesClients(const TlsCredentials& creds) {
  constexpr int kDemanded = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  // Compares with the whole mask, so one of the two flags alone does not count.
  return (SSL_CTX_get_verify_mode(creds.ctx()) & kDemanded) == kDemanded;
}

namespace {

std::string nameText(const X509_NAME* name) {
  Owned<BIO> out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253);
  return bioText(out.get());
}

std::vector<std::string> altNames(X509* cert) {
  std::vector<std::string> names;
  // Decodes a fresh copy that must be freed below; it is null when the certificate has no such
  // extension.
  auto* general = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; general && i < sk_GENERAL_NAME_num(general); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
    if (name->type == GEN_DNS) {
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                         ASN1_STRING_length(name->d.dNSName));
    } else if (name->type == GEN_IPADD) {
      // The address is raw bytes, 4 for IPv4 and 16 for IPv6, so its length goes along.
      names.push_back(AddressText(ASN1_STRING_get0_data(name->d.iPAddress),
                                  static_cast<std::size_t>(ASN1_STRING_length(name->d.iPAddress))));
    }
  }
  GENERAL_NAMES_free(general);
  return names;
}

}  // namespace

TlsIdentityFacts DescribeTlsIdentity(const TlsCredentials& creds) {
  TlsIdentityFacts facts;
  X509* cert = SSL_CTX_get0_certificate(creds.ctx());
  if (!cert) {
    return facts;
  }
  facts.subject = nameText(X509_get_subject_name(cert));
  facts.issuer = nameText(X509_get_issuer_name(cert));
  facts.names = altNames(cert);
  struct tm until {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &until) == 1) {
    // The fields are in UTC; mktime would read them as local time and shift the result.
    facts.notAfter = static_cast<int64_t>(timegm(&until));
  }
  facts.checksClients = (SSL_CTX_get_verify_mode(creds.ctx()) & SSL_VERIFY_PEER) != 0;
  return facts;
}

std::unique_ptr<TlsSession> NewTlsSession(std::shared_ptr<const TlsCredentials> creds) {
  return std::make_unique<OpenSslSession>(std::move(creds));
}

}  // namespace platform
