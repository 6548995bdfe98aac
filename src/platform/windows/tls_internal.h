// The check of a client's certificate, apart from the handshake so that its tests can reach it.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <string>

namespace platform::schannel {

// A chain engine that trusts `roots` alone and fetches nothing from the network: no issuer named
// by a certificate's authority information access, only URLs already in the cache.
HCERTCHAINENGINE NewClientChainEngine(HCERTSTORE roots);

// "" when `client` chains through `engine` to one of its roots and may authenticate a client;
// otherwise why not. Builds from what is at hand, so it never waits on the network.
std::string CheckClientChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT client);

}  // namespace platform::schannel
