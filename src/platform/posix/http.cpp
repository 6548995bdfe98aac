// The HTTP client on libcurl: a pool of easy handles, each keeping its own connection alive between
// requests, all joined to one share object that holds the client's cookies (and its DNS and TLS
// session caches). A request takes an idle handle or makes a new one, so the pool grows to the
// number of requests that ever ran at once.
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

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

HttpReply Failure(const std::string& url, const std::string& why) {
  HttpReply reply;
  reply.error = "POST " + url + " failed: " + why;
  return reply;
}

// One easy handle and the connection it keeps alive; serves one request at a time.
class Connection {
 public:
  Connection(CURLSH* share, curl_slist* headers, const HttpOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ready() const { return curl_ != nullptr; }
  HttpReply Post(const std::string& url, std::string_view body);

 private:
  CURL* curl_;
  // Filled by libcurl with the detail of the last failure.
  char errorDetail_[CURL_ERROR_SIZE] = {};
};

Connection::Connection(CURLSH* share, curl_slist* headers, const HttpOptions& options) : curl_(curl_easy_init()) {
  if (curl_ == nullptr) {
    return;
  }
  curl_easy_setopt(curl_, CURLOPT_SHARE, share);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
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

Connection::~Connection() {
  if (curl_ != nullptr) {
    curl_easy_cleanup(curl_);
  }
}

HttpReply Connection::Post(const std::string& url, std::string_view body) {
  HttpReply reply;
  errorDetail_[0] = '\0';
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // Never a null pointer: libcurl would then read the body from standard input.
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
  CURLcode result = curl_easy_perform(curl_);
  if (result != CURLE_OK) {
    return Failure(url, errorDetail_[0] != '\0' ? errorDetail_ : curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  struct curl_header* date = nullptr;
  if (curl_easy_header(curl_, "Date", 0, CURLH_HEADER, -1, &date) == CURLHE_OK) {
    reply.date = std::max<int64_t>(0, curl_getdate(date->value, nullptr));
  }
  return reply;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(const HttpOptions& options);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  HttpReply PostJson(const std::string& url, std::string_view body) override;

 private:
  static void LockShared(CURL*, curl_lock_data data, curl_lock_access, void* client);
  static void UnlockShared(CURL*, curl_lock_data data, void* client);
  // An idle connection, or a new one when every connection is busy.
  std::unique_ptr<Connection> Take();
  void GiveBack(std::unique_ptr<Connection> connection);

  const HttpOptions options_;
  curl_slist* headers_ = nullptr;
  CURLSH* share_;
  // One lock per kind of data in the share, as libcurl asks for them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;
  std::mutex idleLock_;  // guards idle_ only
  std::vector<std::unique_ptr<Connection>> idle_;
};

CurlHttpClient::CurlHttpClient(const HttpOptions& options)
    : options_(options), share_((GlobalInitOnce(), curl_share_init())) {
  headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip before large bodies.
  headers_ = curl_slist_append(headers_, "Expect:");
  if (share_ == nullptr) {
    return;
  }
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, LockShared);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, UnlockShared);
  for (curl_lock_data data : {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    curl_share_setopt(share_, CURLSHOPT_SHARE, data);
  }
}

CurlHttpClient::~CurlHttpClient() {
  idle_.clear();  // every handle leaves the share before it goes
  if (share_ != nullptr) {
    curl_share_cleanup(share_);
  }
  curl_slist_free_all(headers_);
}

void CurlHttpClient::LockShared(CURL*, curl_lock_data data, curl_lock_access, void* client) {
  static_cast<CurlHttpClient*>(client)->shareLocks_.at(static_cast<size_t>(data)).lock();
}

void CurlHttpClient::UnlockShared(CURL*, curl_lock_data data, void* client) {
  static_cast<CurlHttpClient*>(client)->shareLocks_.at(static_cast<size_t>(data)).unlock();
}

std::unique_ptr<Connection> CurlHttpClient::Take() {
  {
    std::lock_guard<std::mutex> lk(idleLock_);
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
  }
  return std::make_unique<Connection>(share_, headers_, options_);
}

void CurlHttpClient::GiveBack(std::unique_ptr<Connection> connection) {
  std::lock_guard<std::mutex> lk(idleLock_);
  idle_.push_back(std::move(connection));
}

HttpReply CurlHttpClient::PostJson(const std::string& url, std::string_view body) {
  constexpr const char* kNotSetUp = "the HTTP client could not be set up";
  if (share_ == nullptr || headers_ == nullptr) {
    return Failure(url, kNotSetUp);
  }
  if (!HasHttpScheme(url)) {
    return Failure(url, "only http and https are supported");
  }
  std::unique_ptr<Connection> connection = Take();
  if (!connection->ready()) {
    return Failure(url, kNotSetUp);
  }
  HttpReply reply = connection->Post(url, body);
  GiveBack(std::move(connection));
  return reply;
}

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(const HttpOptions& options) {
  return std::make_unique<CurlHttpClient>(options);
}

}  // namespace platform
