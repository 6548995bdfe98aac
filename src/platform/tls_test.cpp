#include "platform/tls.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/tls_certs.h"

#ifndef _WIN32
#include <openssl/ssl.h>
#endif

namespace platform {
namespace {

using testing_support::TlsCerts;

TlsFiles Identity(const TlsCerts& certs, const std::string& p12 = "server.p12") {
  return {certs.File(p12), certs.File("server.pass"), {}};
}

TlsFiles WithClientCAs(const TlsCerts& certs) {
  TlsFiles files = Identity(certs);
  files.clientCAs = certs.File("client-ca.pem");
  return files;
}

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
// A client of the system's own library, talking to a session through memory: what each sends is
// handed to the other until neither has anything to say.
struct Handshake {
  bool established = false;
  std::string failure;
  TlsPeer peer;
};

Handshake HandshakeAs(const TlsCerts& certs, std::shared_ptr<const TlsCredentials> creds, const std::string& client) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_load_verify_locations(ctx.get(), certs.File("server-ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!client.empty()) {
    SSL_CTX_use_certificate_file(ctx.get(), certs.File(client + ".pem").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx.get(), certs.File(client + ".key").c_str(), SSL_FILETYPE_PEM);
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* toServer = BIO_new(BIO_s_mem());
  BIO* fromServer = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), fromServer, toServer);
  SSL_set_connect_state(ssl.get());
  std::unique_ptr<TlsSession> server = NewTlsSession(std::move(creds));
  std::string plain;
  for (int turn = 0; turn < 10; ++turn) {
    SSL_do_handshake(ssl.get());
    // A TLS 1.3 client learns of a refused certificate only after its Finished: read to hear it.
    char ignored[256];
    SSL_read(ssl.get(), ignored, sizeof ignored);
    std::string wire(BIO_ctrl_pending(toServer), '\0');
    BIO_read(toServer, wire.data(), static_cast<int>(wire.size()));
    if (wire.empty() && !server->HasOutgoing()) {
      break;
    }
    server->Receive(wire, plain);
    std::string back = server->TakeOutgoing();
    BIO_write(fromServer, back.data(), static_cast<int>(back.size()));
  }
  return {server->Established(), server->Failure(), server->Established() ? server->Peer() : TlsPeer{}};
}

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
  const Case cases[] = {
      {"", false, "peer did not return a certificate"},
      {"stranger", false, "certificate verify failed"},
      {"lost-sender", false, "certificate verify failed"},
      {"good-sender", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    Handshake got = HandshakeAs(certs, mutual.creds, c.client);
    EXPECT_EQ(got.established, c.established) << got.failure;
    EXPECT_NE(got.failure.find(c.failure), std::string::npos) << got.failure;
    EXPECT_EQ(got.peer.subject, c.established ? "CN=" + std::string(c.client) : "");
  }
  // Without the bundle the same library serves a client that shows nothing.
  TlsLoaded plain = LoadTlsCredentials(Identity(certs));
  ASSERT_EQ(plain.error, "");
  EXPECT_TRUE(HandshakeAs(certs, plain.creds, "").established);
}
#endif

}  // namespace
}  // namespace platform
