// The HTTP client on libcurl: one easy handle per client, so the handle's cookie engine is the
// client's own store and its connection cache keeps connections alive between requests.
#include "platform/http.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

namespace platform {

namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendToString(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// libcurl would guess a scheme for "host/path"; only explicit http and https URLs are taken.
bool HasHttpScheme(const std::string& url) {
  std::string scheme = url.substr(0, url.find("://") + 3);
  for (char& c : scheme) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme == "http://" || scheme == "https://";
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(const HttpOptions& options);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  HttpReply PostJson(const std::string& url, std::string_view body) override;

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  // Filled by libcurl with the detail of the last failure.
  char errorDetail_[CURL_ERROR_SIZE] = {};
};

CurlHttpClient::CurlHttpClient(const HttpOptions& options) : curl_((GlobalInitOnce(), curl_easy_init())) {
  if (curl_ == nullptr) {
    return;
  }
  headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip before large bodies.
  headers_ = curl_slist_append(headers_, "Expect:");
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect is the reply (libcurl's default too)
  curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing loaded from disk
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);  // timeouts without SIGALRM: safe beside other threads
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errorDetail_);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, AppendToString);
  // Peer and host verification stay at libcurl's defaults (on); nothing here can turn them off.
  if (!options.extraCaFile.empty()) {
    curl_easy_setopt(curl_, CURLOPT_CAINFO, options.extraCaFile.c_str());
  }
}

CurlHttpClient::~CurlHttpClient() {
  if (curl_ != nullptr) {
    curl_easy_cleanup(curl_);
  }
  curl_slist_free_all(headers_);
}

HttpReply CurlHttpClient::PostJson(const std::string& url, std::string_view body) {
  HttpReply reply;
  if (curl_ == nullptr || headers_ == nullptr) {
    reply.error = "POST " + url + " failed: the HTTP client could not be set up";
    return reply;
  }
  if (!HasHttpScheme(url)) {
    reply.error = "POST " + url + " failed: only http and https are supported";
    return reply;
  }
  errorDetail_[0] = '\0';
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Never a null pointer: libcurl would then read the body from standard input.
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
  CURLcode result = curl_easy_perform(curl_);
  if (result != CURLE_OK) {
    reply.error = "POST " + url + " failed: " + (errorDetail_[0] != '\0' ? errorDetail_ : curl_easy_strerror(result));
    reply.body.clear();
    return reply;
  }
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return reply;
}

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(const HttpOptions& options) {
  return std::make_unique<CurlHttpClient>(options);
}

}  // namespace platform
