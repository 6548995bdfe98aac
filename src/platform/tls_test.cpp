/*
 * Checks how server TLS credentials are loaded and how sessions built on them treat clients, using
 * the certificates that a TlsCerts object provides. Tests create their own TlsCerts and stop at
 * once if it reports an error, since what follows depends on its files. Outside Windows, an
 * OpenSSL client and a TlsSession complete real handshakes through memory, with no socket. On
 * Windows the tests look at the side effects of a load instead: the account's key containers, the
 * computer's intermediate store and whether a chain check touches the network.
 */
#include "platform/tls.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/tls_certs.h"

#ifdef _WIN32
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "platform/windows/tls_internal.h"
#else
#include <openssl/ssl.h>
#endif

namespace platform {
namespace {

using testing_support::TlsCerts;

// Leaves the client bundle empty, so that clients are not asked for a certificate. Another `p12`
// is opened with the same password file.
TlsFiles Identity(const TlsCerts& certs, const std::string& p12 = "server.p12") {
  return {certs.File(p12), certs.File("server.pass"), {}};
}

TlsFiles WithClientCAs(const TlsCerts& certs) {
  TlsFiles files = Identity(certs);
  files.clientCAs = certs.File("client-ca.pem");
  return files;
}

// Both loads use the same identity, so the bundle alone accounts for the different answers.
TEST(TlsCredentials, AClientBundleMakesClientsShowACertificate) {
  TlsCerts certs;
  ASSERT_EQ(certs.error(), "");
  TlsLoaded plain = LoadTlsCredentials(Identity(certs));
  ASSERT_EQ(plain.error, "");
  EXPECT_FALSE(VerifiesClients(*plain.creds));
  TlsLoaded mutual = LoadTlsCredentials(WithClientCAs(certs));
  ASSERT_EQ(mutual.error, "");
  EXPECT_TRUE(VerifiesClients(*mutual.creds));
}

#ifndef _WIN32
// A client of the system's own library and a server session, talking through memory: what each
// sends is handed to the other until neither has anything to say.
class MemoryPair {
 public:
  // `client` is the base name of a .pem and .key pair; "good-sender" loads good-sender.pem and
  // good-sender.key. The client also verifies the server against server-ca.pem, so a handshake
  // succeeds only if the identity's chain is good too.
  MemoryPair(const TlsCerts& certs, std::shared_ptr<const TlsCredentials> creds, const std::string& client)
      : ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), ssl_(nullptr, SSL_free), server_(NewTlsSession(creds)) {
    SSL_CTX_load_verify_locations(ctx_.get(), certs.File("server-ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (!client.empty()) {
      SSL_CTX_use_certificate_file(ctx_.get(), certs.File(client + ".pem").c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx_.get(), certs.File(client + ".key").c_str(), SSL_FILETYPE_PEM);
    }
    ssl_.reset(SSL_new(ctx_.get()));
    toServer_ = BIO_new(BIO_s_mem());
    fromServer_ = BIO_new(BIO_s_mem());
    // The first BIO is the one the client reads from, the second the one it writes to. SSL_set_bio
    // hands both over to `ssl_`, so they must not be freed here, and the raw pointers are valid
    // only as long as `ssl_` lives.
    SSL_set_bio(ssl_.get(), fromServer_, toServer_);
    // SSL_do_handshake needs to know its role beforehand.
    SSL_set_connect_state(ssl_.get());
  }

  // Runs the handshake; a TLS 1.3 client learns of a refused certificate only after its Finished,
  // so it reads as well.
  void Handshake() {
    // A handshake settles in a few turns; the limit keeps two sides that never fall silent from
    // hanging the test.
    for (int turn = 0; turn < 10; ++turn) {
      // The result is ignored because stopping for want of input is normal here: the server's
      // answer arrives only at the end of the turn.
      SSL_do_handshake(ssl_.get());
      ClientRead();
      // Takes everything the client has written in this turn, so the server gets it in one piece.
      std::string wire(BIO_ctrl_pending(toServer_), '\0');
      BIO_read(toServer_, wire.data(), static_cast<int>(wire.size()));
      // Both sides must be silent. A client with nothing to send may still have to be given the
      // server's last records, such as an alert that refuses its certificate.
      if (wire.empty() && !server_->HasOutgoing()) {
        return;
      }
      std::string plain;
      server_->Receive(wire, plain);
      ToClient();
    }
  }
  // Hands what the server has to send to the client.
  void ToClient() {
    std::string back = server_->TakeOutgoing();
    BIO_write(fromServer_, back.data(), static_cast<int>(back.size()));
  }
  // The client's SSL_get_error after a read.
  int ClientRead() {
    char ignored[256];
    // SSL_get_error interprets the return value of the call just made on the same SSL, so nothing
    // may come between the two.
    return SSL_get_error(ssl_.get(), SSL_read(ssl_.get(), ignored, sizeof ignored));
  }
  TlsSession& server() { return *server_; }

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_;
  BIO* toServer_ = nullptr;    // owned by ssl_
  BIO* fromServer_ = nullptr;  // owned by ssl_
  std::unique_ptr<TlsSession> server_;
};

TEST(TlsSession, ClientsOfTheBundleAloneAreServed) {
  TlsCerts certs;
  ASSERT_EQ(certs.error(), "");
  TlsLoaded mutual = LoadTlsCredentials(WithClientCAs(certs));
  ASSERT_EQ(mutual.error, "");
  struct Case {
    const char* client;  // "": no certificate
    bool established;
    std::string failure;  // a part of the reason
  };
  // A missing certificate fails with a reason of its own, while certificates that do not verify
  // share another. Only parts of the messages are compared.
  const Case cases[] = {
      {"", false, "peer did not return a certificate"},
      {"stranger", false, "certificate verify failed"},
      {"lost-sender", false, "certificate verify failed"},
      {"good-sender", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    // The credentials are shared by the sessions of all cases, but each case needs a new pair,
    // because a session that has failed or finished its handshake cannot start over.
    MemoryPair pair(certs, mutual.creds, c.client);
    pair.Handshake();
    const TlsSession& server = pair.server();
    EXPECT_EQ(server.Established(), c.established) << server.Failure();
    EXPECT_NE(server.Failure().find(c.failure), std::string::npos) << server.Failure();
    if (c.established) {
      EXPECT_EQ(server.Peer().subject, "CN=" + std::string(c.client));
    }
  }
  // Without the bundle the same library serves a client that shows nothing.
  TlsLoaded plain = LoadTlsCredentials(Identity(certs));
  ASSERT_EQ(plain.error, "");
  MemoryPair pair(certs, plain.creds, "");
  pair.Handshake();
  EXPECT_TRUE(pair.server().Established()) << pair.server().Failure();
}

TEST(TlsSession, CloseSendsCloseNotifyAndSealsNothingMore) {
  TlsCerts certs;
  ASSERT_EQ(certs.error(), "");
  TlsLoaded plain = LoadTlsCredentials(Identity(certs));
  ASSERT_EQ(plain.error, "");
  MemoryPair pair(certs, plain.creds, "");
  pair.Handshake();
  ASSERT_TRUE(pair.server().Established()) << pair.server().Failure();
  pair.server().Close();
  // Seal must answer with a complaint once the session is closed, not encrypt the text.
  EXPECT_NE(pair.server().Seal("late"), "");
  pair.ToClient();
  // SSL_ERROR_ZERO_RETURN is reported only when a close_notify has arrived; a connection that just
  // ends gives another code. ToClient has to run first to deliver the alert.
  EXPECT_EQ(pair.ClientRead(), SSL_ERROR_ZERO_RETURN) << "the client sees an orderly end";
}
#endif

#ifdef _WIN32
// The names of the key containers of this account, in both key stores.
std::set<std::string> KeyContainers() {
  // CNG names get a prefix, so a container called "x" in one store and a key called "x" in the
  // other remain two entries in the set.
  std::set<std::string> names;
  HCRYPTPROV prov = 0;
  // CRYPT_VERIFYCONTEXT opens the provider without a key container, so that the listing does not
  // itself create one.
  if (CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    char name[1024];
    DWORD size = sizeof name;
    // The call overwrites `size` with the length of the name it returned, so it is set back to the
    // full buffer before each next call.
    for (DWORD flag = CRYPT_FIRST; CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &size, flag);
         flag = CRYPT_NEXT, size = sizeof name) {
      names.insert(name);
    }
    CryptReleaseContext(prov, 0);
  }
  NCRYPT_PROV_HANDLE storage = 0;
  if (NCryptOpenStorageProvider(&storage, MS_KEY_STORAGE_PROVIDER, 0) == ERROR_SUCCESS) {
    NCryptKeyName* key = nullptr;
    void* state = nullptr;
    // `state` holds the position in the listing from call to call. It is allocated by the first
    // call and freed once after the loop, whereas each `key` is freed in its turn.
    while (NCryptEnumKeys(storage, nullptr, &key, &state, NCRYPT_SILENT_FLAG) == ERROR_SUCCESS) {
      names.insert("cng:" + std::string(key->pszName, key->pszName + wcslen(key->pszName)));
      NCryptFreeBuffer(key);
    }
    if (state) {
      NCryptFreeBuffer(state);
    }
    NCryptFreeObject(storage);
  }
  return names;
}

// Imports the identity into the key store as a load does, and deletes the key again: Wine saves
// every import under one name, which an earlier test's leftover must not hide.
void ImportAndDelete(const TlsCerts& certs) {
  std::ifstream in(certs.File("server.p12"), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  std::string p12 = bytes.str();
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(p12.size()), reinterpret_cast<BYTE*>(p12.data())};
  HCERTSTORE file = PFXImportCertStore(&blob, L"not a secret", CRYPT_USER_KEYSET);
  ASSERT_TRUE(file);
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the context passed in, so the loop needs no free of its own, and none is left
  // when it ends with null.
  while ((cert = CertEnumCertificatesInStore(file, cert)) != nullptr) {
    DWORD size = 0;
    // Asks only for the size. Certificates without a private key have no such property and are
    // skipped.
    if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
      std::vector<BYTE> info(size);
      auto* key = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(info.data());
      CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, key, &size);
      HCRYPTPROV gone = 0;
      // With CRYPT_DELETEKEYSET the call deletes the container and yields no usable handle, so
      // `gone` is not released.
      CryptAcquireContextW(&gone, key->pwszContainerName, key->pwszProvName, key->dwProvType, CRYPT_DELETEKEYSET);
    }
  }
  CertCloseStore(file, 0);
}

TEST(TlsCredentials, NoKeyIsLeftInTheKeyStore) {
  TlsCerts certs;
  ASSERT_EQ(certs.error(), "");
  ImportAndDelete(certs);
  struct Case {
    const char* name;
    std::string p12;
    bool loads;
  };
  const Case cases[] = {
      {"acquired", "server.p12", true},
      {"refused after the import", "expired.p12", false},
  };
  // Taken after ImportAndDelete, so that the comparison starts from a store without a leftover
  // key.
  const std::set<std::string> before = KeyContainers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsLoaded got = LoadTlsCredentials(Identity(certs, c.p12));
    EXPECT_EQ(got.error.empty(), c.loads) << got.error;
    // Checked once with the credentials alive and again after their release, so a key that is
    // removed only at the end is noticed as well.
    EXPECT_EQ(KeyContainers(), before) << "while the credentials are in use";
    got.creds.reset();
    EXPECT_EQ(KeyContainers(), before);
  }
}

// Turns a PEM file into a certificate context, which the caller must free; null if the bytes are
// no certificate. The first conversion finds the size, the second fills the buffer. The context
// keeps its own copy of the DER bytes, so the buffer may go.
PCCERT_CONTEXT CertificateFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string pem = text.str();
  DWORD size = 0;
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                       nullptr);
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                       nullptr, nullptr);
  return CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
}

TEST(TlsCredentials, TheIdentitysIntermediateGoesToTheComputersIntermediateStore) {
  TlsCerts certs;
  ASSERT_EQ(certs.error(), "");
  PCCERT_CONTEXT intermediate = CertificateFile(certs.File("Server Sub CA.pem"));
  PCCERT_CONTEXT leaf = CertificateFile(certs.File("relay.pem"));
  ASSERT_TRUE(intermediate && leaf);
  TlsLoaded first = LoadTlsCredentials(Identity(certs));
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(first.notes.size(), 1u);
  EXPECT_NE(first.notes[0].find("intermediate certificate CN=\"Server Sub CA\""), std::string::npos) << first.notes[0];
  EXPECT_TRUE(LoadTlsCredentials(Identity(certs)).notes.empty()) << "added once";

  HCERTSTORE machine = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"CA");
  ASSERT_TRUE(machine);
  // CERT_FIND_EXISTING looks for this exact certificate, not just one with the same subject.
  PCCERT_CONTEXT found = CertFindCertificateInStore(machine, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, intermediate,
                                                    nullptr);
  EXPECT_TRUE(found);
  EXPECT_FALSE(CertFindCertificateInStore(machine, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, leaf, nullptr));
  if (found) {
    // The computer's store outlasts the test process, so the certificate has to be taken out
    // again.
    CertDeleteCertificateFromStore(found);  // frees it too
  }
  CertCloseStore(machine, 0);
  CertFreeCertificateContext(leaf);
  CertFreeCertificateContext(intermediate);
}

TEST(TlsClientCheck, AMissingIssuerIsNeverFetched) {
  // The address a lost issuer would be fetched from: a listener that is never asked to accept.
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is then passed on to the certificates.
  asio::ip::tcp::acceptor issuerSite(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  TlsCerts certs({"--aia-port", std::to_string(issuerSite.local_endpoint().port())});
  ASSERT_EQ(certs.error(), "");
  // A store in memory keeps the test's root out of the system's own stores.
  HCERTSTORE roots = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  PCCERT_CONTEXT root = CertificateFile(certs.File("client-ca.pem"));
  ASSERT_TRUE(roots && root && CertAddCertificateContextToStore(roots, root, CERT_STORE_ADD_ALWAYS, nullptr));
  HCERTCHAINENGINE engine = schannel::NewClientChainEngine(roots);
  ASSERT_TRUE(engine);
  struct Case {
    const char* client;
    bool accepted;
  };
  for (const Case& c : {Case{"good-sender", true}, Case{"stranger", false}, Case{"lost-sender", false}}) {
    SCOPED_TRACE(c.client);
    PCCERT_CONTEXT cert = CertificateFile(certs.File(std::string(c.client) + ".pem"));
    ASSERT_TRUE(cert);
    std::string why = schannel::CheckClientChain(engine, cert);
    EXPECT_EQ(why.empty(), c.accepted) << why;
    CertFreeCertificateContext(cert);
  }
  // The system completes connections to a listening socket even before accept is called, so an
  // attempt made during the checks would be waiting in the queue. would_block therefore shows that
  // none was made; without non-blocking mode this call would wait forever.
  issuerSite.non_blocking(true);
  asio::error_code ec;
  issuerSite.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block) << "the issuer's address was contacted";
  CertFreeCertificateChainEngine(engine);
  CertFreeCertificateContext(root);
  CertCloseStore(roots, 0);
}
#endif

}  // namespace
}  // namespace platform
