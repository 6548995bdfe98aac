// The status endpoint: a small read-only HTTP server on a thread of its own, so nothing it does can
// slow receiving or delivery. Each exchange is one GET request on its own connection (the reply
// closes it), within a request size, a time limit and a cap on open connections. Any address other
// than loopback needs a token, sent as "Authorization: Bearer <token>" or as "?token=<token>".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/errs/errors.h"
#include "mllp/store/settings_keys.h"

namespace mllp {

struct StatusAddress {
  std::string host;  // an IP literal, without brackets
  uint16_t port = 0;
  bool loopback = false;
};

// "127.0.0.1:5980", "[::1]:5980", "localhost:5980", "0.0.0.0:5980"; "off": nullopt. Host names other
// than localhost are refused: the endpoint binds to an address, it does not look one up.
errs::Result<std::optional<StatusAddress>> ParseStatusAddress(std::string_view text);

struct HttpRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", undecoded
  std::string authorization;
};

struct HttpResponse {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Whether the request carries `token` (bearer header or "token" query member), compared in a time
// that does not depend on where the two differ.
bool CarriesToken(const HttpRequest& request, std::string_view token);

struct EndpointOptions {
  std::string address{settings::kStatusAddress.fallback};
  std::string token;  // empty: none; then only a loopback address is served
  // Answers every authorised request, on the endpoint's thread.
  std::function<HttpResponse(const HttpRequest&)> handler;
  std::size_t maxConnections = 8;
  std::size_t maxRequestBytes = 8192;
  std::chrono::steady_clock::duration exchangeLimit = std::chrono::seconds(5);
};

class StatusEndpoint {
 public:
  // Starts listening, or logs in one line why not and answers nullptr: "off", a bad address, a
  // non-loopback address without a token, or an address that cannot be bound (a taken port).
  static std::unique_ptr<StatusEndpoint> Start(EndpointOptions options);
  ~StatusEndpoint();
  StatusEndpoint(const StatusEndpoint&) = delete;
  StatusEndpoint& operator=(const StatusEndpoint&) = delete;

  uint16_t port() const { return port_; }

 private:
  struct Impl;
  explicit StatusEndpoint(std::unique_ptr<Impl> impl, uint16_t port);

  std::unique_ptr<Impl> impl_;
  uint16_t port_;
};

}  // namespace mllp
