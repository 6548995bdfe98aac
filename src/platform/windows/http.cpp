// The HTTP client on WinHTTP. Each client opens its own asynchronous session handle, which holds the
// client's cookies and its pool of kept-alive connections; WinHTTP handles may be used from several
// threads, so requests made at the same time simply run side by side. WinHTTP's own timeouts limit
// single operations only, so every exchange runs asynchronously against one deadline; when the
// deadline passes, the request handle is closed, which cancels whatever is pending.
#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace {

constexpr DWORD kReadChunk = 64 * 1024;

std::wstring Widen(const std::string& text) {
  int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// WinHTTP's own wording for an error where the system has it, with the number in any case.
std::string Describe(DWORD code) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD length = FormatMessageW(flags, GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text),
                                0, nullptr);
  std::string description;
  for (DWORD i = 0; i < length; ++i) {
    // Messages are plain ASCII in practice; anything else is not worth a conversion here.
    description.push_back(text[i] < 0x80 && text[i] != L'\r' && text[i] != L'\n' ? static_cast<char>(text[i]) : ' ');
  }
  LocalFree(text);
  while (!description.empty() && description.back() == ' ') {
    description.pop_back();
  }
  return (description.empty() ? "" : description + " ") + "(WinHTTP error " + std::to_string(code) + ")";
}

// Why the server's certificate was refused, in the words OpenSSL's verifier uses on the other side.
std::string CertificateProblem(DWORD flags) {
  std::string problem;
  const std::pair<DWORD, const char*> reasons[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate has expired or is not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate subject name does not match target host name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate issuer is not trusted (unable to get local issuer)"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate has been revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "certificate is not valid"},
  };
  for (const auto& [flag, reason] : reasons) {
    if (flags & flag) {
      problem += std::string(": ") + reason;
    }
  }
  return problem;
}

// Owns a WinHTTP handle.
class Handle {
 public:
  explicit Handle(HINTERNET handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) {
      WinHttpCloseHandle(handle_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HINTERNET get() const { return handle_; }

 private:
  HINTERNET handle_;
};

// Owns a manual-reset event.
class Event {
 public:
  Event() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Event() {
    if (event_ != nullptr) {
      CloseHandle(event_);
    }
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool valid() const { return event_ != nullptr; }
  void Set() const { SetEvent(event_); }
  bool WaitFor(DWORD milliseconds) const { return WaitForSingleObject(event_, milliseconds) == WAIT_OBJECT_0; }

 private:
  HANDLE event_;
};

// The state of one request, shared with WinHTTP's callback thread. The callback drives the steps
// (send, receive, then "how much is there?" and read, until the body ends) and sets `finished` at
// the end; `closed` is set by the handle-closing notification, after which WinHTTP never touches this
// object again.
struct Exchange {
  HINTERNET request = nullptr;
  Event finished;
  Event closed;
  // Set when the deadline has passed: the callback starts no further step. (Wine does not cancel
  // a step under way when the handle is closed; each step is short, as it waits for any data only.)
  std::atomic<bool> abandoned{false};
  DWORD error = 0;  // 0 when the exchange completed
  int status = 0;
  int64_t date = 0;         // the Date header in Unix seconds; 0 without one
  DWORD secureFailure = 0;  // WINHTTP_CALLBACK_STATUS_FLAG_* of a refused server certificate
  std::string body;
  std::vector<char> chunk;

  void Fail(DWORD code) {
    error = code;
    finished.Set();
  }
  void AskForMore() {
    if (abandoned) {
      return;
    }
    if (!WinHttpQueryDataAvailable(request, nullptr)) {
      Fail(GetLastError());
    }
  }
  void HeadersArrived() {
    DWORD code = 0;
    DWORD size = sizeof(code);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      Fail(GetLastError());
      return;
    }
    status = static_cast<int>(code);
    SYSTEMTIME sent;
    size = sizeof(sent);
    FILETIME asFileTime;
    if (WinHttpQueryHeaders(request, WINHTTP_QUERY_DATE | WINHTTP_QUERY_FLAG_SYSTEMTIME, WINHTTP_HEADER_NAME_BY_INDEX,
                            &sent, &size, WINHTTP_NO_HEADER_INDEX) &&
        SystemTimeToFileTime(&sent, &asFileTime)) {
      ULARGE_INTEGER ticks{{asFileTime.dwLowDateTime, asFileTime.dwHighDateTime}};
      constexpr uint64_t kTicksTo1970 = 116444736000000000ULL;  // 100-ns ticks from 1601 to 1970
      date = static_cast<int64_t>((ticks.QuadPart - kTicksTo1970) / 10000000ULL);
    }
    AskForMore();
  }
  void Available(DWORD length) {
    if (length == 0) {
      finished.Set();
      return;
    }
    chunk.resize(std::min(length, kReadChunk));
    if (!WinHttpReadData(request, chunk.data(), static_cast<DWORD>(chunk.size()), nullptr)) {
      Fail(GetLastError());
    }
  }
  void Read(DWORD length) {
    if (length == 0) {
      finished.Set();
      return;
    }
    body.append(chunk.data(), length);
    AskForMore();
  }
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* exchange = reinterpret_cast<Exchange*>(context);
  if (exchange == nullptr) {
    return;  // the session's and connections' own notifications
  }
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      if (!WinHttpReceiveResponse(exchange->request, nullptr)) {
        exchange->Fail(GetLastError());
      }
      break;
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      exchange->HeadersArrived();
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      exchange->Read(length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      exchange->Fail(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      exchange->Available(*static_cast<DWORD*>(info));
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      exchange->secureFailure = *static_cast<DWORD*>(info);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      exchange->closed.Set();
      break;
    default:
      break;
  }
}

// Where a URL points, as WinHTTP needs it.
struct Target {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
  bool secure = false;
};

bool Crack(const std::wstring& url, Target& target, std::string& why) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    why = "not a usable URL: " + Describe(GetLastError());
    return false;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    why = "only http and https are supported";
    return false;
  }
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.pathAndQuery.empty()) {
    target.pathAndQuery = L"/";
  }
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  return true;
}

HINTERNET OpenSession() {
  constexpr const wchar_t* kAgent = L"ks_hl7socket";
  HINTERNET session = WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (session == nullptr) {
    // Systems before Windows 8.1 (and Wine) know only the configured proxy.
    session = WinHttpOpen(kAgent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                          WINHTTP_FLAG_ASYNC);
  }
  return session;
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(const HttpOptions& options);

  HttpReply PostJson(const std::string& url, std::string_view body) override;

 private:
  bool SetUp();
  // Runs the exchange until it finishes or the deadline passes; false with `why` when it failed.
  bool Run(const Target& target, std::string_view body, Exchange& exchange, std::string& why);

  std::chrono::milliseconds timeout_;
  Handle session_;
  bool ready_;
};

WinHttpClient::WinHttpClient(const HttpOptions& options)
    : timeout_(options.timeout), session_(OpenSession()), ready_(SetUp()) {}

bool WinHttpClient::SetUp() {
  if (session_.get() == nullptr) {
    return false;
  }
  // Per-operation limits, a backstop behind the deadline of each exchange.
  int limit = static_cast<int>(timeout_.count());
  DWORD responseLimit = static_cast<DWORD>(limit);
  WinHttpSetTimeouts(session_.get(), limit, limit, limit, limit);
  WinHttpSetOption(session_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &responseLimit, sizeof(responseLimit));
  // Requests made at the same time each get a connection: the callers bound how many there are.
  DWORD connections = INFINITE;
  WinHttpSetOption(session_.get(), WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &connections, sizeof(connections));
  // A redirect is the reply, as on the libcurl side (WinHTTP would follow it by default).
  DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(session_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof(redirects));
  return WinHttpSetStatusCallback(session_.get(), OnStatus,
                                  WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                      WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                  0) != WINHTTP_INVALID_STATUS_CALLBACK;
}

HttpReply WinHttpClient::PostJson(const std::string& url, std::string_view body) {
  HttpReply reply;
  std::string why;
  Target target;
  if (!ready_) {
    why = "the HTTP session could not be opened";
  } else if (body.size() > MAXDWORD) {
    why = "the body is too large";
  } else if (Crack(Widen(url), target, why)) {
    Exchange exchange;
    if (Run(target, body, exchange, why)) {
      reply.status = exchange.status;
      reply.date = exchange.date;
      reply.body = std::move(exchange.body);
      return reply;
    }
  }
  reply.error = "POST " + url + " failed: " + why;
  return reply;
}

bool WinHttpClient::Run(const Target& target, std::string_view body, Exchange& exchange, std::string& why) {
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  if (!exchange.finished.valid() || !exchange.closed.valid()) {
    why = "out of system resources";
    return false;
  }
  Handle connection(WinHttpConnect(session_.get(), target.host.c_str(), target.port, 0));
  if (connection.get() == nullptr) {
    why = Describe(GetLastError());
    return false;
  }
  exchange.request = WinHttpOpenRequest(connection.get(), L"POST", target.pathAndQuery.c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                        target.secure ? WINHTTP_FLAG_SECURE : 0);
  if (exchange.request == nullptr) {
    why = Describe(GetLastError());
    return false;
  }
  auto context = reinterpret_cast<DWORD_PTR>(&exchange);
  if (!WinHttpSetOption(exchange.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
    why = Describe(GetLastError());
    WinHttpCloseHandle(exchange.request);  // no context yet: its callbacks do not reach the exchange
    return false;
  }
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(exchange.request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof(noRedirects));
  // From here on the exchange belongs to the callback until the request's handle has closed.
  bool inTime = true;
  if (!WinHttpSendRequest(exchange.request, L"Content-Type: application/json", static_cast<DWORD>(-1),
                          const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                          static_cast<DWORD>(body.size()), context)) {
    exchange.error = GetLastError();
  } else {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    inTime = exchange.finished.WaitFor(static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
  }
  exchange.abandoned = !inTime;
  WinHttpCloseHandle(exchange.request);  // cancels what is still pending
  exchange.closed.WaitFor(INFINITE);
  if (!inTime) {
    why = "no complete reply within " + std::to_string(timeout_.count()) + " ms";
    return false;
  }
  if (exchange.error != 0) {
    why = Describe(exchange.error) + CertificateProblem(exchange.secureFailure);
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<HttpClient> NewHttpClient(const HttpOptions& options) {
  return std::make_unique<WinHttpClient>(options);
}

}  // namespace platform
