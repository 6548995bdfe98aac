// One small HTTP client for the server API: POST a JSON body, read the whole reply.
// Each client owns an in-memory cookie store and reuses its connections between requests.
// HTTPS is always verified against the system's trusted roots.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

struct HttpOptions {
  // Total limit for one exchange: connect, send, headers and the whole body.
  std::chrono::milliseconds timeout{10000};
  // Tests only: an extra PEM trust anchor (honoured where the platform allows it).
  std::string extraCaFile;
};

struct HttpReply {
  std::string error;  // empty on success; otherwise what failed, in words
  int status = 0;     // the HTTP status code (not examined by the API client)
  std::string body;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // POSTs `body` with Content-Type application/json to `url` (http:// or https://).
  virtual HttpReply PostJson(const std::string& url, std::string_view body) = 0;
};

std::unique_ptr<HttpClient> NewHttpClient(const HttpOptions& options = {});

}  // namespace platform
