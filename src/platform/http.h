// One small HTTP client for the server API: POST a JSON body, read the whole reply.
// Each client owns an in-memory cookie store and a pool of connections that it reuses between
// requests; requests made at the same time each run on a connection of their own.
// HTTPS is always verified against the system's trusted roots. Redirects are not followed: a 3xx
// reply is returned like any other. Proxies come from the environment (libcurl) or the system's
// settings (WinHTTP).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

struct HttpOptions {
  // Total limit for one exchange: connect, send, headers and the whole body.
  std::chrono::milliseconds timeout{10000};
  // Tests only: a PEM file of trust anchors used in place of libcurl's default bundle file. The
  // Windows client trusts the system store only.
  std::string extraCaFile{};
};

struct HttpReply {
  std::string error;  // empty on success; otherwise "POST <url> failed: " and what went wrong
  int status = 0;     // the HTTP status code (not examined by the API client)
  std::string body;
  int64_t date = 0;  // the reply's Date header in Unix seconds; 0 when it had none
};

// Several tasks may use one client at the same time; they share its cookies, and its pool grows to
// the number of requests under way at once. Separate clients share nothing, cookies included.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // POSTs `body` with Content-Type application/json to `url` (http:// or https://). Safe to call
  // from several threads at once.
  virtual HttpReply PostJson(const std::string& url, std::string_view body) = 0;
};

std::unique_ptr<HttpClient> NewHttpClient(const HttpOptions& options = {});

}  // namespace platform
