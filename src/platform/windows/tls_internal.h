// The parts of the Windows TLS code that its tests reach one at a time: how the identity's key is
// imported, and the check of a client's certificate.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <initializer_list>
#include <string>

#include "platform/tls.h"

namespace platform::schannel {

// Where the identity's private key lives while Schannel takes it.
enum class KeyImport {
  kInMemory,      // never written to the key store; Schannel's server side may refuse such a key
  kSavedBriefly,  // saved in the key store and deleted as soon as the credentials hold it
};

// LoadTlsCredentials with the ways of importing the key tried in the order given, until the
// credentials are acquired with one.
TlsLoaded LoadTlsCredentialsWith(const TlsFiles& files, std::initializer_list<KeyImport> ways);

// A chain engine that trusts `roots` alone and fetches nothing from the network: no issuer named
// by a certificate's authority information access, only URLs already in the cache.
HCERTCHAINENGINE NewClientChainEngine(HCERTSTORE roots);

// "" when `client` chains through `engine` to one of its roots and may authenticate a client;
// otherwise why not. Builds from what is at hand, so it never waits on the network.
std::string CheckClientChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT client);

}  // namespace platform::schannel
