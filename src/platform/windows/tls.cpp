/*
 * Implements the server side of TLS on Schannel, from loading the identity to encrypting and
 * decrypting records. Loading first turns an optional bundle of client issuers into a private
 * chain engine, then imports a PKCS#12 identity and acquires credentials with it. Sessions share
 * those credentials through a pointer to const. A session does no network input or output itself:
 * the caller hands it received bytes, gets plain text back and sends whatever the session has
 * queued. Errors travel as text, with an empty string for success, and a failure recorded in a
 * session stops further receiving and sealing.
 */
#include "platform/tls.h"

#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>
#include <wincrypt.h>
#include <subauth.h>
#include <security.h>
#include <schannel.h>
#include <ncrypt.h>

#include <cstddef>
#include <cstdio>
#include <vector>

#include "platform/tls_files.h"
#include "platform/windows/svctext.h"
#include "platform/windows/tls_internal.h"

namespace platform {

namespace {

std::string statusText(SECURITY_STATUS status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(status));
  std::string text = svcwin::ErrorFromCode(static_cast<DWORD>(status)).Text();
  // ErrorFromCode starts with "Windows error" when the system has no message. That text would only
  // repeat the code in decimal, so the hexadecimal form replaces it; otherwise the code follows
  // the message in brackets.
  return text.starts_with("Windows error") ? std::string("status ") + hex : text + " (" + hex + ")";
}

// The form OpenSSL prints, so that both systems name a date alike.
std::string timeText(const FILETIME& when) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME t;
  FileTimeToSystemTime(&when, &t);
  char text[40];
  // The month index is shifted so that January, 1, gives 12 % 12 = 0 and December, 12, gives 23 %
  // 12 = 11; the remainder keeps it inside the table. A date reads like "Jan  5 07:08:09 2031
  // GMT", with the day padded to two places.
  std::snprintf(text, sizeof text, "%s %2u %02u:%02u:%02u %u GMT", kMonths[(t.wMonth + 11) % 12], t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wYear);
  return text;
}

// The key PFXImportCertStore saved for `cert`, if it saved one.
void deleteSavedKey(PCCERT_CONTEXT cert) {
  // The property is of variable size, with its strings stored behind the structure, so the first
  // call asks for the size and the second fills the buffer. A certificate without the property has
  // no saved key to delete.
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    return;
  }
  std::vector<BYTE> bytes(size);
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(bytes.data());
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info, &size)) {
    return;
  }
  // Provider type 0 marks a key held by a CNG key storage provider; other types belong to the
  // older CryptoAPI and are deleted through CryptAcquireContextW below.
  if (info->dwProvType == 0) {
    NCRYPT_PROV_HANDLE provider = 0;
    NCRYPT_KEY_HANDLE key = 0;
    if (NCryptOpenStorageProvider(&provider, info->pwszProvName, 0) == ERROR_SUCCESS) {
      // The machine flag is carried over from the property, so that the key is looked up in the
      // same store, user or machine, where it was saved.
      if (NCryptOpenKey(provider, &key, info->pwszContainerName, 0, info->dwFlags & NCRYPT_MACHINE_KEY_FLAG) ==
          ERROR_SUCCESS) {
        NCryptDeleteKey(key, 0);  // frees the handle as well
      }
      NCryptFreeObject(provider);
    }
    return;
  }
  // With CRYPT_DELETEKEYSET the call deletes the container and yields no usable handle, so nothing
  // is released afterwards.
  HCRYPTPROV gone = 0;
  CryptAcquireContextW(&gone, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                       CRYPT_DELETEKEYSET | (info->dwFlags & CRYPT_MACHINE_KEYSET));
}

// Removes the saved key of an imported identity when it goes out of scope: once the credentials
// hold the key, and on every failure before that.
class SavedKeyRemoval {
 public:
  // Keeps the bare pointer without a reference of its own, so the certificate context must outlive
  // this object.
  explicit SavedKeyRemoval(PCCERT_CONTEXT cert) : cert_(cert) {}
  ~SavedKeyRemoval() { deleteSavedKey(cert_); }
  SavedKeyRemoval(const SavedKeyRemoval&) = delete;
  SavedKeyRemoval& operator=(const SavedKeyRemoval&) = delete;

 private:
  PCCERT_CONTEXT cert_;
};

// Asks for the size alone: the call succeeds exactly when the property is there, and the key
// itself is not opened.
bool hasSavedKey(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  return CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) != FALSE;
}

// The identity's own certificate holds the key and issues none of the file's other certificates
// (Wine attaches the key to every certificate of the file).
bool isIdentity(HCERTSTORE file, PCCERT_CONTEXT cert) {
  if (!hasSavedKey(cert)) {
    return false;
  }
  bool issuesAnother = false;
  PCCERT_CONTEXT other = nullptr;
  // The enumerator frees the context passed in and returns the next one. When a match ends the
  // loop, the short-circuit leaves the current context held, which is why it is freed below; after
  // a full pass it is null.
  while (!issuesAnother && (other = CertEnumCertificatesInStore(file, other)) != nullptr) {
    // A self-signed identity names itself as issuer, so the second comparison leaves out the
    // certificate itself. With a leaf, an intermediate and a root in the file, the intermediate
    // issues the leaf and the root issues the intermediate, which leaves the leaf.
    issuesAnother = CertCompareCertificateName(X509_ASN_ENCODING, &other->pCertInfo->Issuer, &cert->pCertInfo->Subject) &&
                    !CertCompareCertificate(X509_ASN_ENCODING, other->pCertInfo, cert->pCertInfo);
  }
  if (other) {
    CertFreeCertificateContext(other);
  }
  return !issuesAnother;
}

std::string subjectOf(PCCERT_CONTEXT cert) {
  wchar_t name[512];
  DWORD n = CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
                           name, 512);
  // The returned length counts the terminator, so 1 means an empty name and n - 1 is the text.
  return n > 1 ? svcwin::Utf8(std::wstring(name, n - 1)) : "";
}

bool selfIssued(PCCERT_CONTEXT cert) {
  return CertCompareCertificateName(X509_ASN_ENCODING, &cert->pCertInfo->Subject, &cert->pCertInfo->Issuer) != FALSE;
}

// Server only, every form: no session is resumed by reconnect (and no context asks for session
// tickets), client certificates are not mapped to accounts, and checking our own chain at
// acquisition uses cached URLs alone.
constexpr DWORD kCredentialFlags = SCH_USE_STRONG_CRYPTO | SCH_CRED_NO_SYSTEM_MAPPER | SCH_CRED_DISABLE_RECONNECTS |
                                   SCH_CRED_CACHE_ONLY_URL_RETRIEVAL_ON_CREATE;

}  // namespace

// Owns the certificate stores, chain engine, certificate and credentials handle that sessions work
// with. useClientCAs is optional and comes first in loading; useIdentity must succeed before a
// session can use cred(). Copying is disabled because the destructor closes every handle it holds.
class TlsCredentials {
 public:
  TlsCredentials() = default;
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  ~TlsCredentials() {
    // A CredHandle has no null value to test, so a flag tells whether it was acquired. Releasing
    // runs from user to used: credentials before the certificate, the engine before its root
    // store, and the certificate before the store it came from.
    if (haveCred_) {
      FreeCredentialsHandle(&cred_);
    }
    if (engine_) {
      CertFreeCertificateChainEngine(engine_);
    }
    if (clientRoots_) {
      CertCloseStore(clientRoots_, 0);
    }
    if (cert_) {
      CertFreeCertificateContext(cert_);
    }
    if (identity_) {
      CertCloseStore(identity_, 0);
    }
  }

  std::string useClientCAs(const std::filesystem::path& file);
  std::string useIdentity(const TlsFiles& files, std::vector<std::string>& notes);

  // The security functions take a non-const pointer, while sessions hold the credentials as const.
  CredHandle* cred() const { return const_cast<CredHandle*>(&cred_); }
  // The engine is created as the last step of useClientCAs, so it also serves as the flag that
  // client certificates are required.
  bool checksClients() const { return engine_ != nullptr; }
  HCERTCHAINENGINE engine() const { return engine_; }
  PCCERT_CONTEXT cert() const { return cert_; }

 private:
  std::string import(const std::filesystem::path& identity, CRYPT_DATA_BLOB& blob, const std::string& password);
  std::string checkValidNow(const std::filesystem::path& identity) const;
  std::string sendIntermediates(const std::filesystem::path& identity, std::vector<std::string>& notes) const;
  SECURITY_STATUS acquire();

  HCERTSTORE identity_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
  HCERTSTORE clientRoots_ = nullptr;
  HCERTCHAINENGINE engine_ = nullptr;
  CredHandle cred_{};
  bool haveCred_ = false;
};

// Schannel's server side takes no key held in memory alone (a key imported with
// PKCS12_NO_PERSIST_KEY gives SEC_E_NO_CREDENTIALS), so the key is saved in the key store for the
// moment it takes to acquire the credentials, which keep their own handle to it, and then deleted.
std::string TlsCredentials::useIdentity(const TlsFiles& files, std::vector<std::string>& notes) {
  std::string bytes;
  std::string password;
  if (std::string err = ReadTlsIdentity(files, bytes, password); !err.empty()) {
    return err;
  }
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
  // Looks at the outer structure without the password, so that a file of the wrong kind gets its
  // own message instead of being reported as a wrong password.
  if (!PFXIsPFXBlob(&blob)) {
    return TlsFileError(files.identity, "not a PKCS#12 file");
  }
  if (std::string err = import(files.identity, blob, password); !err.empty()) {
    return err;
  }
  // Has to follow import, which sets cert_, because the guard takes the pointer when it is built.
  // It stays in scope until after acquire, so the key still exists while Schannel opens it.
  SavedKeyRemoval removal(cert_);
  // Checked before sendIntermediates, so an expired identity is refused without any change to the
  // computer's store.
  if (std::string err = checkValidNow(files.identity); !err.empty()) {
    return err;
  }
  if (std::string err = sendIntermediates(files.identity, notes); !err.empty()) {
    return err;
  }
  SECURITY_STATUS status = acquire();
  return status == SEC_E_OK ? "" : TlsFileError(files.identity, "cannot be used: " + statusText(status));
}

std::string TlsCredentials::import(const std::filesystem::path& identity, CRYPT_DATA_BLOB& blob,
                                   const std::string& password) {
  std::wstring widePassword = svcwin::Wide(password);
  identity_ = PFXImportCertStore(&blob, widePassword.c_str(), CRYPT_USER_KEYSET);
  // SecureZeroMemory is not optimised away, as an ordinary fill of a buffer that is about to be
  // destroyed could be.
  SecureZeroMemory(widePassword.data(), widePassword.size() * sizeof(wchar_t));
  if (!identity_) {
    return TlsFileError(identity, "cannot be opened: wrong password or damaged file");
  }
  PCCERT_CONTEXT found = nullptr;
  while ((found = CertEnumCertificatesInStore(identity_, found)) != nullptr) {
    if (isIdentity(identity_, found)) {
      // The enumerator would free the context it is given, so cert_ gets its own reference.
      // Leaving the loop early means that the enumerator's one must be freed here too.
      cert_ = CertDuplicateCertificateContext(found);
      CertFreeCertificateContext(found);
      break;
    }
  }
  return cert_ ? "" : TlsFileError(identity, "holds no certificate that matches its private key");
}

std::string TlsCredentials::checkValidNow(const std::filesystem::path& identity) const {
  // A null time means now. The result is positive after NotAfter, negative before NotBefore and
  // zero in between.
  LONG valid = CertVerifyTimeValidity(nullptr, cert_->pCertInfo);
  if (valid > 0) {
    return TlsFileError(identity, "certificate expired on " + timeText(cert_->pCertInfo->NotAfter));
  }
  if (valid < 0) {
    return TlsFileError(identity, "certificate not valid before " + timeText(cert_->pCertInfo->NotBefore));
  }
  return "";
}

// Schannel sends the chain it builds from the system's stores, never the file's own intermediates:
// each is put in the computer's intermediate store (where it vouches for nothing by itself), or the
// identity is refused with what to install by hand.
std::string TlsCredentials::sendIntermediates(const std::filesystem::path& identity,
                                              std::vector<std::string>& notes) const {
  HCERTSTORE machine = nullptr;
  std::string err;
  PCCERT_CONTEXT cert = nullptr;
  while (err.empty() && (cert = CertEnumCertificatesInStore(identity_, cert)) != nullptr) {
    // Skips the identity's own certificate and self-issued ones, which are roots and not
    // intermediates. On continue, the enumerator frees the skipped context.
    if (CertCompareCertificate(X509_ASN_ENCODING, cert->pCertInfo, cert_->pCertInfo) || selfIssued(cert)) {
      continue;
    }
    // Opened at the first intermediate found, so an identity without any needs no access to the
    // computer's store.
    if (!machine) {
      machine = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"CA");
    }
    bool present = machine && CertFindCertificateInStore(machine, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert,
                                                         nullptr) != nullptr;
    if (present) {
      continue;
    }
    // A failed open leaves the store null and ends up here as well. Setting err also ends the loop
    // with the current context still held, so it is freed below.
    if (!machine || !CertAddCertificateContextToStore(machine, cert, CERT_STORE_ADD_NEW, nullptr)) {
      err = TlsFileError(identity, "intermediate certificate " + subjectOf(cert) +
                                       " cannot be sent: install it in the computer's Intermediate Certification "
                                       "Authorities store (" + svcwin::LastError().Text() + ")");
    } else {
      // Adding to the store changes the computer beyond this process, so each addition is reported
      // to the caller.
      notes.push_back("intermediate certificate " + subjectOf(cert) +
                      " of the server identity added to the computer's Intermediate Certification Authorities store");
    }
  }
  if (cert) {
    CertFreeCertificateContext(cert);
  }
  if (machine) {
    CertCloseStore(machine, 0);
  }
  return err;
}

// Client certificates must chain to one of the bundle's issuers and to nothing else.
std::string TlsCredentials::useClientCAs(const std::filesystem::path& file) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string text;
  if (std::string err = ReadTlsFile(file, text); !err.empty()) {
    return err;
  }
  // A store in memory keeps the bundle's issuers private to this object; the system's own stores
  // are not touched.
  clientRoots_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  int count = 0;
  // Walks the file block by block. Text between the blocks is ignored, and searching from at + 1
  // finds the next header, not the same one again.
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at + 1)) {
    size_t end = text.find(kEnd, at);
    if (end == std::string::npos) {
      return TlsFileError(file, "a certificate is cut short");
    }
    std::string block = text.substr(at, end + kEnd.size() - at);
    DWORD size = 0;
    std::vector<BYTE> der;
    // The first call only measures the decoded size, and the second fills the buffer. The
    // BASE64HEADER form expects the BEGIN and END lines, which is why the block includes them.
    bool decoded = CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                        nullptr, &size, nullptr, nullptr);
    if (decoded) {
      der.resize(size);
      decoded = CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                     der.data(), &size, nullptr, nullptr);
    }
    // With CERT_STORE_ADD_ALWAYS a certificate listed twice is no error; it is added and counted
    // twice. One bad block refuses the whole bundle.
    if (!decoded || !CertAddEncodedCertificateToStore(clientRoots_, X509_ASN_ENCODING, der.data(), size,
                                                      CERT_STORE_ADD_ALWAYS, nullptr)) {
      return TlsFileError(file, "certificate cannot be used: " + svcwin::LastError().Text());
    }
    ++count;
  }
  if (count == 0) {
    return TlsFileError(file, "holds no PEM certificate");
  }
  engine_ = schannel::NewClientChainEngine(clientRoots_);
  if (!engine_) {
    return TlsFileError(file, "cannot be used: " + svcwin::LastError().Text());
  }
  return "";
}

SECURITY_STATUS TlsCredentials::acquire() {
  // TLS 1.2 and 1.3 where the system has the newer form of credentials; TLS 1.2 alone otherwise.
  TLS_PARAMETERS params{};
  // This field lists what to turn off, so it is the complement of the two wanted protocols: every
  // bit is set except the server bits of TLS 1.2 and 1.3.
  params.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_3_SERVER);
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.cCreds = 1;
  modern.paCred = &cert_;
  modern.dwFlags = kCredentialFlags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &params;
  SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_INBOUND,
                                                     nullptr, &modern, nullptr, nullptr, &cred_, nullptr);
  // Any failure of the newer form leads to the second attempt, whatever its cause. If both fail,
  // the caller sees the status of the older form.
  if (status != SEC_E_OK) {
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.cCreds = 1;
    older.paCred = &cert_;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_SERVER;
    older.dwFlags = kCredentialFlags;
    status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_INBOUND, nullptr,
                                       &older, nullptr, nullptr, &cred_, nullptr);
  }
  // Set only on success, as the destructor frees the handle by this flag.
  haveCred_ = status == SEC_E_OK;
  return status;
}

namespace schannel {

// Builds a chain engine that trusts the given store's certificates as its only roots. The caller
// keeps the store and frees the engine; null means failure, with the last error left for the
// caller to read.
HCERTCHAINENGINE NewClientChainEngine(HCERTSTORE roots) {
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The Windows 7 form, without the exclusive flags, which this engine does not use: every later
  // system takes it, and Wine takes no other form with an exclusive root.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
  config.hExclusiveRoot = roots;
  config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  HCERTCHAINENGINE engine = nullptr;
  return CertCreateCertificateChainEngine(&config, &engine) ? engine : nullptr;
}

// Builds a chain for the client's certificate and returns an empty string if it is accepted, or
// else the reason. The engine decides which roots count.
std::string CheckClientChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT client) {
  // Runs inside a handshake on a network thread: whatever is missing stays missing.
  constexpr DWORD kOffline = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AIA |
                             CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
  LPSTR clientAuth = const_cast<LPSTR>(szOID_PKIX_KP_CLIENT_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  // The chain must be valid for client authentication; a certificate limited to server use is
  // refused.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &clientAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The null time means now. The certificate's own store is passed along so that intermediates the
  // client sent can complete the chain.
  if (!CertGetCertificateChain(engine, client, nullptr, client->hCertStore, &para, kOffline, nullptr, &chain)) {
    return "client certificate not checked: " + svcwin::LastError().Text();
  }
  // Copied out before the chain is freed. Any bit set refuses the client, and the whole mask goes
  // into the message in hexadecimal.
  DWORD errors = chain->TrustStatus.dwErrorStatus;
  CertFreeCertificateChain(chain);
  if (errors != CERT_TRUST_NO_ERROR) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(errors));
    return std::string("certificate verify failed: client certificate not accepted (trust status ") + hex + ")";
  }
  return "";
}

}  // namespace schannel

namespace {

// What the server asks of every context; never ASC_REQ_SESSION_TICKET, the request to issue tickets.
constexpr ULONG kContextFlags = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT | ASC_REQ_CONFIDENTIALITY |
                                ASC_REQ_EXTENDED_ERROR | ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM;

// One TLS connection seen from the server. Received bytes wait in in_ until negotiate or decrypt
// uses them, and bytes for the peer gather in out_. There is no locking, so calls on one session
// must not overlap. After Receive, Seal or Close, the caller should collect TakeOutgoing, even
// when a failure is reported, since an alert may be waiting.
class SchannelSession : public TlsSession {
 public:
  explicit SchannelSession(std::shared_ptr<const TlsCredentials> creds) : creds_(std::move(creds)) {}
  SchannelSession(const SchannelSession&) = delete;
  SchannelSession& operator=(const SchannelSession&) = delete;
  ~SchannelSession() override {
    if (haveCtx_) {
      DeleteSecurityContext(&ctx_);
    }
  }

  // Appends to plain instead of replacing it, and may do so in the same call that reports a
  // failure, such as data followed by the peer's close.
  std::string Receive(std::string_view wire, std::string& plain) override {
    if (!failure_.empty()) {
      return failure_;
    }
    in_.append(wire);
    if (!established_ || postHandshake_) {
      negotiate();
    }
    // Tested again after negotiate, because the bytes that end the handshake may be followed by
    // application data in the same read.
    if (established_ && !postHandshake_) {
      decrypt(plain);
    }
    return failure_;
  }

  std::string Seal(std::string_view plain) override {
    // Before the handshake is complete nothing is sealed and the returned text may be empty, so
    // check Established first.
    while (established_ && failure_.empty() && !plain.empty()) {
      // One record holds at most cbMaximumMessage bytes. If that is 16384, a text of 40000 bytes
      // goes out as records of 16384, 16384 and 7232.
      size_t n = std::min<size_t>(plain.size(), sizes_.cbMaximumMessage);
      std::string record(sizes_.cbHeader + n + sizes_.cbTrailer, '\0');
      std::copy(plain.begin(), plain.begin() + n, record.begin() + sizes_.cbHeader);
      // EncryptMessage works in place, so header, data and trailer are laid out side by side in
      // one string, with the plain text copied between them.
      SecBuffer parts[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<ULONG>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
      if (SECURITY_STATUS status = EncryptMessage(&ctx_, 0, &desc, 0); status != SEC_E_OK) {
        failure_ = statusText(status);
        break;
      }
      // The sizes are read back after encryption because the trailer may turn out shorter than the
      // space reserved for it.
      out_.append(record.data(), parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer);
      plain.remove_prefix(n);
    }
    return failure_;
  }

  // The documented shutdown: the control token, then one more step of the context, which gives
  // the close_notify alert.
  void Close() override {
    // "EOF" does not stop this step: the peer has closed its side, and the session can still
    // answer with its own alert. Other failures and a second call do nothing.
    if (!established_ || closed_ || (!failure_.empty() && failure_ != "EOF")) {
      return;
    }
    // Set before the work, so a shutdown that fails partway is not tried again.
    closed_ = true;
    DWORD shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof shutdown, SECBUFFER_TOKEN, &shutdown};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    if (ApplyControlToken(&ctx_, &controlDesc) != SEC_E_OK) {
      return;
    }
    SecBuffer input{0, SECBUFFER_EMPTY, nullptr};
    SecBuffer output{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &input};
    SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &output};
    ULONG got = 0;
    AcceptSecurityContext(creds_->cred(), &ctx_, &inDesc, kContextFlags, 0, &ctx_, &outDesc, &got, nullptr);
    take(output);
    // Ends further receiving and sealing, but keeps an earlier "EOF" as the recorded reason. The
    // alert itself waits in out_.
    if (failure_.empty()) {
      failure_ = "closed";
    }
  }

  std::string TakeOutgoing() override { return std::exchange(out_, std::string()); }
  bool HasOutgoing() const override { return !out_.empty(); }
  // Turns false on any recorded failure, the ordinary "EOF" and "closed" included.
  bool Established() const override { return established_ && failure_.empty(); }
  const std::string& Failure() const override { return failure_; }

  TlsPeer Peer() const override {
    TlsPeer peer;
    SecPkgContext_CipherInfo info{};
    info.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
    CtxtHandle* ctx = const_cast<CtxtHandle*>(&ctx_);
    if (QueryContextAttributesW(ctx, SECPKG_ATTR_CIPHER_INFO, &info) == SEC_E_OK) {
      // These are the protocol's own version numbers, unlike the SP_PROT flag bits that finish
      // reads from the connection information.
      peer.version = info.dwProtocol == 0x0304 ? "TLSv1.3" : info.dwProtocol == 0x0303 ? "TLSv1.2" : "TLS";
      peer.cipher = svcwin::Utf8(info.szCipherSuite);
    }
    PCCERT_CONTEXT client = nullptr;
    // The subject is filled in only where client certificates are checked, so an unchecked name is
    // not reported as the peer's. The returned context belongs to the caller and is freed.
    if (creds_->checksClients() &&
        QueryContextAttributesW(ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &client) == SEC_E_OK && client) {
      peer.subject = subjectOf(client);
      CertFreeCertificateContext(client);
    }
    return peer;
  }

 private:
  // Keeps the bytes Schannel did not use, which it names at the end of the input.
  void keepExtra(const SecBuffer& extra) {
    // Only the count matters: with 100 bytes in in_ and 30 extra, the first 70 are erased and the
    // last 30 stay. Without extra bytes the whole input was used.
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0) {
      in_.erase(0, in_.size() - extra.cbBuffer);
    } else {
      in_.clear();
    }
  }

  // Queues a token for the peer. ASC_REQ_ALLOCATE_MEMORY makes Schannel allocate it, so it is
  // released here with FreeContextBuffer; a null pointer means that the step produced nothing.
  void take(SecBuffer& token) {
    if (token.pvBuffer) {
      out_.append(static_cast<const char*>(token.pvBuffer), token.cbBuffer);
      FreeContextBuffer(token.pvBuffer);
      token.pvBuffer = nullptr;
    }
  }

  // Steps of the handshake, or of a post-handshake message, while there are bytes for them. A
  // post-handshake step is owed one call even with nothing more received.
  void negotiate() {
    // Mutual authentication only makes the server ask for a certificate; finish is where a missing
    // or unaccepted one ends the session.
    const ULONG wanted = kContextFlags | (creds_->checksClients() ? ASC_REQ_MUTUAL_AUTH : 0);
    bool owed = postHandshake_;
    while ((!established_ || postHandshake_) && failure_.empty() && (owed || !in_.empty())) {
      owed = false;
      // Schannel turns the second, empty buffer into SECBUFFER_EXTRA when the input holds more
      // than this step needed; keepExtra reads it afterwards.
      SecBuffer input[2] = {{static_cast<ULONG>(in_.size()), SECBUFFER_TOKEN, in_.data()}, {0, SECBUFFER_EMPTY, nullptr}};
      SecBuffer output[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, input};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 2, output};
      ULONG got = 0;
      // The first step passes no context and has Schannel create one in ctx_; later steps continue
      // it.
      SECURITY_STATUS status = AcceptSecurityContext(creds_->cred(), haveCtx_ ? &ctx_ : nullptr, &inDesc, wanted, 0,
                                                     &ctx_, &outDesc, &got, nullptr);
      // Taken before the status is examined, so that an alert made by a failing step still reaches
      // the peer.
      for (SecBuffer& token : output) {
        take(token);
      }
      // The input stays whole in in_ and is offered again when Receive brings more. A pending
      // post-handshake step stays pending too.
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        return;
      }
      // A post-handshake message is answered within one step; one that asks for more is a new
      // handshake, which is refused.
      if (status != SEC_E_OK && (status != SEC_I_CONTINUE_NEEDED || postHandshake_)) {
        failure_ = status == SEC_I_CONTINUE_NEEDED ? "renegotiation refused" : statusText(status);
        return;
      }
      haveCtx_ = true;
      keepExtra(input[1]);
      if (status == SEC_E_OK && postHandshake_) {
        postHandshake_ = false;
      } else if (status == SEC_E_OK) {
        finish();
      }
    }
  }

  // Completes a handshake that Schannel has accepted. established_ is set last, so nothing is
  // decrypted or sealed until the stream sizes are known and a required client certificate has
  // passed.
  void finish() {
    if (SECURITY_STATUS status = QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_); status != SEC_E_OK) {
      failure_ = statusText(status);
      return;
    }
    SecPkgContext_ConnectionInfo connection{};
    if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_CONNECTION_INFO, &connection) == SEC_E_OK) {
      // If the query fails, the flag stays false and the connection is held to the TLS 1.2 rule,
      // which refuses any renegotiation.
      tls13_ = (connection.dwProtocol & SP_PROT_TLS1_3_SERVER) != 0;
    }
    if (creds_->checksClients()) {
      PCCERT_CONTEXT client = nullptr;
      // The handshake can succeed without a client certificate, so its absence has to be caught
      // here.
      if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &client) != SEC_E_OK || !client) {
        failure_ = "peer did not return a certificate";
        return;
      }
      failure_ = schannel::CheckClientChain(creds_->engine(), client);
      CertFreeCertificateContext(client);
      if (!failure_.empty()) {
        return;
      }
    }
    established_ = true;
  }

  void decrypt(std::string& plain) {
    // One pass handles one record, and a single read may carry several. A post-handshake message
    // that is still unfinished stops the loop, because its bytes are for negotiate.
    while (failure_.empty() && !postHandshake_ && !in_.empty()) {
      SecBuffer parts[4] = {{static_cast<ULONG>(in_.size()), SECBUFFER_DATA, in_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
      SECURITY_STATUS status = DecryptMessage(&ctx_, &desc, 0, nullptr);
      // Part of a record: in_ is left as it is until the rest arrives.
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        return;
      }
      if (status == SEC_I_CONTEXT_EXPIRED) {
        // The peer's close_notify. Close compares against this exact text, so the two must stay
        // the same.
        failure_ = "EOF";
        return;
      }
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
        failure_ = statusText(status);
        return;
      }
      const SecBuffer* extra = nullptr;
      // DecryptMessage rewrites the buffer types, so the parts are found by type and not by
      // position. The data lies inside in_, decrypted in place, and must be copied out before
      // keepExtra shifts or clears that string.
      for (const SecBuffer& part : parts) {
        if (part.BufferType == SECBUFFER_DATA) {
          plain.append(static_cast<const char*>(part.pvBuffer), part.cbBuffer);
        } else if (part.BufferType == SECBUFFER_EXTRA) {
          extra = &part;
        }
      }
      keepExtra(extra ? *extra : SecBuffer{0, SECBUFFER_EMPTY, nullptr});
      // Comes after keepExtra, so that in_ now begins with the bytes the next context step has to
      // take.
      if (status == SEC_I_RENEGOTIATE) {
        postHandshakeMessage();
      }
    }
  }

  // Under TLS 1.3 this is a message after the handshake (a key update, say), which the context
  // takes through one more step; under TLS 1.2 it is a request to renegotiate, which is refused.
  void postHandshakeMessage() {
    if (!tls13_) {
      failure_ = "renegotiation refused";
      return;
    }
    // If negotiate runs out of bytes the flag stays set, and the next Receive goes back to
    // negotiate before it decrypts anything more.
    postHandshake_ = true;
    negotiate();
  }

  // Keeps the credentials alive as long as the session; the destructor deletes the context before
  // this reference is dropped.
  std::shared_ptr<const TlsCredentials> creds_;
  CtxtHandle ctx_{};
  // Set once a step has succeeded; it selects between creating and continuing the context, and
  // tells the destructor whether there is one to delete.
  bool haveCtx_ = false;
  bool established_ = false;
  bool tls13_ = false;
  bool postHandshake_ = false;  // between a post-handshake message and the step that takes it
  bool closed_ = false;
  // Filled in by finish, and so valid only once established_ is set.
  SecPkgContext_StreamSizes sizes_{};
  std::string in_;   // received, not yet used
  std::string out_;  // waiting to be sent
  // Empty while the session is usable. "EOF" and "closed" are normal endings kept in the same
  // field as errors.
  std::string failure_;
};

}  // namespace

TlsLoaded LoadTlsCredentials(const TlsFiles& files) {
  auto creds = std::make_shared<TlsCredentials>();
  std::vector<std::string> notes;
  // The client bundle is read first, so a mistake in it is reported before the identity's key is
  // saved or the computer's store is changed.
  std::string err = files.clientCAs.empty() ? "" : creds->useClientCAs(files.clientCAs);
  if (err.empty()) {
    err = creds->useIdentity(files, notes);
  }
  if (!err.empty()) {
    return {nullptr, err, {}};
  }
  return {std::move(creds), "", std::move(notes)};
}

bool VerifiesClients(const TlsCredentials& creds) { return creds.checksClients(); }

namespace {

std::string nameText(const CERT_NAME_BLOB& name) {
  // The first call gives the length with its terminator, which the resize below removes: for
  // "CN=a" it returns 5 and 4 characters remain.
  DWORD size = CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), CERT_X500_NAME_STR, nullptr, 0);
  std::wstring text(size, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), CERT_X500_NAME_STR, text.data(), size);
  text.resize(size > 0 ? size - 1 : 0);
  return svcwin::Utf8(text);
}

// Collects the DNS names and IP addresses of the subject alternative name extension and skips
// other kinds. A missing or undecodable extension gives an empty list.
std::vector<std::string> altNames(PCCERT_CONTEXT cert) {
  std::vector<std::string> names;
  PCERT_EXTENSION ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  CERT_ALT_NAME_INFO* info = nullptr;
  DWORD size = 0;
  // CRYPT_DECODE_ALLOC_FLAG makes the decoder allocate the result and store its address in info;
  // its strings lie in that same block, so LocalFree comes after the loop.
  if (!ext || !CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                                   CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size)) {
    return names;
  }
  for (DWORD i = 0; i < info->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = info->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME) {
      names.push_back(svcwin::Utf8(entry.pwszDNSName));
    } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
      names.push_back(AddressText(entry.IPAddress.pbData, entry.IPAddress.cbData));
    }
  }
  LocalFree(info);
  return names;
}

int64_t unixSeconds(const FILETIME& when) {
  ULARGE_INTEGER ticks;
  ticks.LowPart = when.dwLowDateTime;
  ticks.HighPart = when.dwHighDateTime;
  constexpr uint64_t kTicksTo1970 = 116444736000000000ULL;  // 100-ns ticks from 1601 to 1970
  // Ten million ticks make a second: a time 10000000 ticks past the 1970 mark gives 1, and a
  // fraction of a second is dropped.
  return static_cast<int64_t>((ticks.QuadPart - kTicksTo1970) / 10000000ULL);
}

}  // namespace

TlsIdentityFacts DescribeTlsIdentity(const TlsCredentials& creds) {
  TlsIdentityFacts facts;
  PCCERT_CONTEXT cert = creds.cert();
  // Credentials without an identity give default facts, since the fields below all read the
  // certificate.
  if (!cert) {
    return facts;
  }
  facts.subject = nameText(cert->pCertInfo->Subject);
  facts.issuer = nameText(cert->pCertInfo->Issuer);
  facts.names = altNames(cert);
  facts.notAfter = unixSeconds(cert->pCertInfo->NotAfter);
  facts.checksClients = creds.checksClients();
  return facts;
}

std::unique_ptr<TlsSession> NewTlsSession(std::shared_ptr<const TlsCredentials> creds) {
  return std::make_unique<SchannelSession>(std::move(creds));
}

}  // namespace platform
