#include "platform/tls.h"

#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS
#include <windows.h>
#include <wincrypt.h>
#include <subauth.h>
#include <security.h>
#include <schannel.h>
#include <ncrypt.h>

#include <cstdio>
#include <vector>

#include "platform/tls_files.h"
#include "platform/windows/svctext.h"

namespace platform {

namespace {

std::string statusText(SECURITY_STATUS status) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(status));
  std::string text = svcwin::ErrorFromCode(static_cast<DWORD>(status)).Text();
  return text.starts_with("Windows error") ? std::string("status ") + hex : text + " (" + hex + ")";
}

// The form OpenSSL prints, so that both systems name a date alike.
std::string timeText(const FILETIME& when) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  SYSTEMTIME t;
  FileTimeToSystemTime(&when, &t);
  char text[40];
  std::snprintf(text, sizeof text, "%s %2u %02u:%02u:%02u %u GMT", kMonths[(t.wMonth + 11) % 12], t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wYear);
  return text;
}

// The key PFXImportCertStore saved for `cert`, removed when the credentials go: Schannel's server
// side needs a saved key, and each load would otherwise leave one behind.
void deleteSavedKey(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    return;
  }
  std::vector<BYTE> bytes(size);
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(bytes.data());
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info, &size)) {
    return;
  }
  if (info->dwProvType == 0) {
    NCRYPT_PROV_HANDLE provider = 0;
    NCRYPT_KEY_HANDLE key = 0;
    if (NCryptOpenStorageProvider(&provider, info->pwszProvName, 0) == ERROR_SUCCESS) {
      if (NCryptOpenKey(provider, &key, info->pwszContainerName, 0, info->dwFlags & NCRYPT_MACHINE_KEY_FLAG) ==
          ERROR_SUCCESS) {
        NCryptDeleteKey(key, 0);  // frees the handle as well
      }
      NCryptFreeObject(provider);
    }
    return;
  }
  HCRYPTPROV gone = 0;
  CryptAcquireContextW(&gone, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                       CRYPT_DELETEKEYSET | (info->dwFlags & CRYPT_MACHINE_KEYSET));
}

bool hasSavedKey(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  return CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) != FALSE;
}

}  // namespace

class TlsCredentials {
 public:
  TlsCredentials() = default;
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  ~TlsCredentials() {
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
      deleteSavedKey(cert_);
      CertFreeCertificateContext(cert_);
    }
    if (identity_) {
      CertCloseStore(identity_, 0);
    }
  }

  std::string useIdentity(const TlsFiles& files);
  std::string useClientCAs(const std::filesystem::path& file);
  std::string acquire(const std::filesystem::path& identity);

  CredHandle* cred() const { return const_cast<CredHandle*>(&cred_); }
  bool checksClients() const { return engine_ != nullptr; }
  PCCERT_CONTEXT cert() const { return cert_; }
  // "" when the client's certificate chains to one of the accepted issuers.
  std::string checkClient(PCCERT_CONTEXT client) const;

 private:
  HCERTSTORE identity_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
  HCERTSTORE clientRoots_ = nullptr;
  HCERTCHAINENGINE engine_ = nullptr;
  CredHandle cred_{};
  bool haveCred_ = false;
};

std::string TlsCredentials::useIdentity(const TlsFiles& files) {
  std::string bytes;
  std::string password;
  if (std::string err = ReadTlsIdentity(files, bytes, password); !err.empty()) {
    return err;
  }
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
  if (!PFXIsPFXBlob(&blob)) {
    return TlsFileError(files.identity, "not a PKCS#12 file");
  }
  std::wstring widePassword = svcwin::Wide(password);
  identity_ = PFXImportCertStore(&blob, widePassword.c_str(), CRYPT_USER_KEYSET);
  SecureZeroMemory(widePassword.data(), widePassword.size() * sizeof(wchar_t));
  if (!identity_) {
    return TlsFileError(files.identity, "cannot be opened: wrong password or damaged file");
  }
  PCCERT_CONTEXT found = nullptr;
  while ((found = CertEnumCertificatesInStore(identity_, found)) != nullptr) {
    if (hasSavedKey(found)) {
      cert_ = CertDuplicateCertificateContext(found);
      CertFreeCertificateContext(found);
      break;
    }
  }
  if (!cert_) {
    return TlsFileError(files.identity, "holds no certificate that matches its private key");
  }
  LONG valid = CertVerifyTimeValidity(nullptr, cert_->pCertInfo);
  if (valid > 0) {
    return TlsFileError(files.identity, "certificate expired on " + timeText(cert_->pCertInfo->NotAfter));
  }
  if (valid < 0) {
    return TlsFileError(files.identity, "certificate not valid before " + timeText(cert_->pCertInfo->NotBefore));
  }
  return "";
}

// Client certificates must chain to one of the bundle's issuers and to nothing else.
std::string TlsCredentials::useClientCAs(const std::filesystem::path& file) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string text;
  if (std::string err = ReadTlsFile(file, text); !err.empty()) {
    return err;
  }
  clientRoots_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  int count = 0;
  for (size_t at = text.find(kBegin); at != std::string::npos; at = text.find(kBegin, at + 1)) {
    size_t end = text.find(kEnd, at);
    if (end == std::string::npos) {
      return TlsFileError(file, "a certificate is cut short");
    }
    std::string block = text.substr(at, end + kEnd.size() - at);
    DWORD size = 0;
    std::vector<BYTE> der;
    bool decoded = CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                        nullptr, &size, nullptr, nullptr);
    if (decoded) {
      der.resize(size);
      decoded = CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                     der.data(), &size, nullptr, nullptr);
    }
    if (!decoded || !CertAddEncodedCertificateToStore(clientRoots_, X509_ASN_ENCODING, der.data(), size,
                                                      CERT_STORE_ADD_ALWAYS, nullptr)) {
      return TlsFileError(file, "certificate cannot be used: " + svcwin::LastError().Text());
    }
    ++count;
  }
  if (count == 0) {
    return TlsFileError(file, "holds no PEM certificate");
  }
  CERT_CHAIN_ENGINE_CONFIG config{};
  config.cbSize = sizeof config;
  config.hExclusiveRoot = clientRoots_;
  if (!CertCreateCertificateChainEngine(&config, &engine_)) {
    engine_ = nullptr;
    return TlsFileError(file, "cannot be used: " + svcwin::LastError().Text());
  }
  return "";
}

std::string TlsCredentials::acquire(const std::filesystem::path& identity) {
  // TLS 1.2 and 1.3 where the system has the newer form of credentials; TLS 1.2 alone otherwise.
  TLS_PARAMETERS params{};
  params.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_3_SERVER);
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.cCreds = 1;
  modern.paCred = &cert_;
  modern.dwFlags = SCH_USE_STRONG_CRYPTO | SCH_CRED_NO_SYSTEM_MAPPER;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &params;
  SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_INBOUND,
                                                     nullptr, &modern, nullptr, nullptr, &cred_, nullptr);
  if (status != SEC_E_OK) {
    SCHANNEL_CRED older{};
    older.dwVersion = SCHANNEL_CRED_VERSION;
    older.cCreds = 1;
    older.paCred = &cert_;
    older.grbitEnabledProtocols = SP_PROT_TLS1_2_SERVER;
    older.dwFlags = SCH_USE_STRONG_CRYPTO | SCH_CRED_NO_SYSTEM_MAPPER;
    status = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_INBOUND, nullptr,
                                       &older, nullptr, nullptr, &cred_, nullptr);
  }
  if (status != SEC_E_OK) {
    return TlsFileError(identity, "cannot be used: " + statusText(status));
  }
  haveCred_ = true;
  return "";
}

std::string TlsCredentials::checkClient(PCCERT_CONTEXT client) const {
  LPSTR clientAuth = const_cast<LPSTR>(szOID_PKIX_KP_CLIENT_AUTH);
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = &clientAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(engine_, client, nullptr, client->hCertStore, &para, 0, nullptr, &chain)) {
    return "client certificate not checked: " + svcwin::LastError().Text();
  }
  DWORD errors = chain->TrustStatus.dwErrorStatus;
  CertFreeCertificateChain(chain);
  if (errors != CERT_TRUST_NO_ERROR) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(errors));
    return std::string("certificate verify failed: client certificate not accepted (trust status ") + hex + ")";
  }
  return "";
}

namespace {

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

  std::string Receive(std::string_view wire, std::string& plain) override {
    if (!failure_.empty()) {
      return failure_;
    }
    in_.append(wire);
    if (!established_) {
      handshake();
    }
    if (established_) {
      decrypt(plain);
    }
    return failure_;
  }

  std::string Seal(std::string_view plain) override {
    while (established_ && failure_.empty() && !plain.empty()) {
      size_t n = std::min<size_t>(plain.size(), sizes_.cbMaximumMessage);
      std::string record(sizes_.cbHeader + n + sizes_.cbTrailer, '\0');
      std::copy(plain.begin(), plain.begin() + n, record.begin() + sizes_.cbHeader);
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
      out_.append(record.data(), parts[0].cbBuffer + parts[1].cbBuffer + parts[2].cbBuffer);
      plain.remove_prefix(n);
    }
    return failure_;
  }

  std::string TakeOutgoing() override { return std::exchange(out_, std::string()); }
  bool HasOutgoing() const override { return !out_.empty(); }
  bool Established() const override { return established_ && failure_.empty(); }
  const std::string& Failure() const override { return failure_; }

  TlsPeer Peer() const override {
    TlsPeer peer;
    SecPkgContext_CipherInfo info{};
    info.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
    CtxtHandle* ctx = const_cast<CtxtHandle*>(&ctx_);
    if (QueryContextAttributesW(ctx, SECPKG_ATTR_CIPHER_INFO, &info) == SEC_E_OK) {
      peer.version = info.dwProtocol == 0x0304 ? "TLSv1.3" : info.dwProtocol == 0x0303 ? "TLSv1.2" : "TLS";
      peer.cipher = svcwin::Utf8(info.szCipherSuite);
    }
    PCCERT_CONTEXT client = nullptr;
    if (creds_->checksClients() &&
        QueryContextAttributesW(ctx, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &client) == SEC_E_OK && client) {
      wchar_t name[512];
      DWORD n = CertNameToStrW(X509_ASN_ENCODING, &client->pCertInfo->Subject,
                               CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, name, 512);
      peer.subject = n > 1 ? svcwin::Utf8(std::wstring(name, n - 1)) : "";
      CertFreeCertificateContext(client);
    }
    return peer;
  }

 private:
  // Keeps the bytes Schannel did not use, which it names at the end of the input.
  void keepExtra(const SecBuffer& extra) {
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0) {
      in_.erase(0, in_.size() - extra.cbBuffer);
    } else {
      in_.clear();
    }
  }

  void handshake() {
    const ULONG wanted = ASC_REQ_SEQUENCE_DETECT | ASC_REQ_REPLAY_DETECT | ASC_REQ_CONFIDENTIALITY |
                         ASC_REQ_EXTENDED_ERROR | ASC_REQ_ALLOCATE_MEMORY | ASC_REQ_STREAM |
                         (creds_->checksClients() ? ASC_REQ_MUTUAL_AUTH : 0);
    while (!established_ && failure_.empty() && !in_.empty()) {
      SecBuffer input[2] = {{static_cast<ULONG>(in_.size()), SECBUFFER_TOKEN, in_.data()}, {0, SECBUFFER_EMPTY, nullptr}};
      SecBuffer output[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_ALERT, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, input};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 2, output};
      ULONG got = 0;
      SECURITY_STATUS status = AcceptSecurityContext(creds_->cred(), haveCtx_ ? &ctx_ : nullptr, &inDesc, wanted, 0,
                                                     &ctx_, &outDesc, &got, nullptr);
      for (SecBuffer& token : output) {
        if (token.pvBuffer) {
          out_.append(static_cast<const char*>(token.pvBuffer), token.cbBuffer);
          FreeContextBuffer(token.pvBuffer);
        }
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        return;
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        failure_ = statusText(status);
        return;
      }
      haveCtx_ = true;
      keepExtra(input[1]);
      if (status == SEC_E_OK) {
        finish();
      }
    }
  }

  void finish() {
    if (SECURITY_STATUS status = QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_); status != SEC_E_OK) {
      failure_ = statusText(status);
      return;
    }
    if (creds_->checksClients()) {
      PCCERT_CONTEXT client = nullptr;
      if (QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &client) != SEC_E_OK || !client) {
        failure_ = "peer did not return a certificate";
        return;
      }
      failure_ = creds_->checkClient(client);
      CertFreeCertificateContext(client);
      if (!failure_.empty()) {
        return;
      }
    }
    established_ = true;
  }

  void decrypt(std::string& plain) {
    while (failure_.empty() && !in_.empty()) {
      SecBuffer parts[4] = {{static_cast<ULONG>(in_.size()), SECBUFFER_DATA, in_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, parts};
      SECURITY_STATUS status = DecryptMessage(&ctx_, &desc, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        return;
      }
      if (status == SEC_I_CONTEXT_EXPIRED) {
        failure_ = "EOF";
        return;
      }
      if (status != SEC_E_OK) {
        // Renegotiation and post-handshake messages are not taken: a sender has no need of them.
        failure_ = statusText(status);
        return;
      }
      const SecBuffer* extra = nullptr;
      for (const SecBuffer& part : parts) {
        if (part.BufferType == SECBUFFER_DATA) {
          plain.append(static_cast<const char*>(part.pvBuffer), part.cbBuffer);
        } else if (part.BufferType == SECBUFFER_EXTRA) {
          extra = &part;
        }
      }
      keepExtra(extra ? *extra : SecBuffer{0, SECBUFFER_EMPTY, nullptr});
    }
  }

  std::shared_ptr<const TlsCredentials> creds_;
  CtxtHandle ctx_{};
  bool haveCtx_ = false;
  bool established_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::string in_;   // received, not yet used
  std::string out_;  // waiting to be sent
  std::string failure_;
};

}  // namespace

TlsLoaded LoadTlsCredentials(const TlsFiles& files) {
  auto creds = std::make_shared<TlsCredentials>();
  std::string err = creds->useIdentity(files);
  if (err.empty() && !files.clientCAs.empty()) {
    err = creds->useClientCAs(files.clientCAs);
  }
  if (err.empty()) {
    err = creds->acquire(files.identity);
  }
  if (!err.empty()) {
    return {nullptr, err};
  }
  return {std::move(creds), ""};
}

namespace {

std::string nameText(const CERT_NAME_BLOB& name) {
  DWORD size = CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), CERT_X500_NAME_STR, nullptr, 0);
  std::wstring text(size, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&name), CERT_X500_NAME_STR, text.data(), size);
  text.resize(size > 0 ? size - 1 : 0);
  return svcwin::Utf8(text);
}

std::vector<std::string> altNames(PCCERT_CONTEXT cert) {
  std::vector<std::string> names;
  PCERT_EXTENSION ext =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  CERT_ALT_NAME_INFO* info = nullptr;
  DWORD size = 0;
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
  return static_cast<int64_t>((ticks.QuadPart - kTicksTo1970) / 10000000ULL);
}

}  // namespace

TlsIdentityFacts DescribeTlsIdentity(const TlsCredentials& creds) {
  TlsIdentityFacts facts;
  PCCERT_CONTEXT cert = creds.cert();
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
