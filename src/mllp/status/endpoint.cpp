/*
 * Answers HTTP requests with asio on one background thread, after turning the configured address
 * text into an endpoint to bind. Start parses, checks for a token, binds and listens on the
 * caller's thread, then lets a new thread run the Impl's context. There acceptLoop spawns an
 * exchange coroutine per admitted connection: it reads the head, parseHead splits it, answer
 * checks method and token before calling the handler, and wire makes the bytes. The open count is
 * touched on that thread alone and needs no lock. The destructor stops the context and joins
 * before the Impl is freed.
 */
#include "mllp/status/endpoint.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>

#include "cloud/logwriter/logger.h"

namespace mllp {
namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;

// The four-iterator std::equal makes texts of different length unequal. The casts matter because
// tolower is undefined for negative char values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The request line and the one header the endpoint reads; nullopt for anything that is not HTTP.
std::optional<HttpRequest> parseHead(std::string_view head) {
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  // With fewer than two spaces both searches find the same position, or none. The rfind from
  // position 0 is a prefix test, so HTTP/1.0 and HTTP/1.1 both pass.
  if (sp1 == std::string_view::npos || sp2 == sp1 || line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
    return std::nullopt;
  }
  HttpRequest r;
  r.method = std::string(line.substr(0, sp1));
  // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, so the target is the 12 characters
  // from 4 on; it splits into path "/metrics" and query "x=1".
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.empty() || target.front() != '/') {
    return std::nullopt;
  }
  const std::size_t q = target.find('?');
  r.path = std::string(target.substr(0, q));
  r.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  // The blank line that ends the head has no colon and is passed over like other headers. If
  // Authorization is repeated, the last one stays.
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view header = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = header.find(':');
    if (colon != std::string_view::npos && equalsIgnoringCase(header.substr(0, colon), "Authorization")) {
      r.authorization = std::string(trimmed(header.substr(colon + 1)));
    }
  }
  return r;
}

int hexValue(char c) {
  const std::string_view digits = "0123456789abcdef";
  const std::size_t at = digits.find(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Decodes %XX and turns "+" into a space, so a plus sign in a token has to be sent as %2B. A "%"
// without two hex digits after it is kept as it stands.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bounds test comes first so that the two digits are read only when they exist; "%25" at
    // the very end still passes, as 0 + 2 < 3. Its value is 2 * 16 + 5 = 37, the percent sign.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// The first member with this name wins. Names are compared undecoded and with case, only the value
// is decoded, and a member without "=" is skipped.
std::optional<std::string> queryMember(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return percentDecoded(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// Every byte of both is looked at whatever they hold, so the time taken tells nothing of the token.
bool sameInConstantTime(std::string_view given, std::string_view want) {
  // A length mismatch is recorded here and stays, because the loop only ORs bits in. The loop runs
  // over the wanted length, with 0 standing in for bytes the given text lacks.
  unsigned diff = given.size() == want.size() ? 0 : 1;
  for (std::size_t i = 0; i < want.size(); ++i) {
    diff |= static_cast<unsigned char>(want[i]) ^ static_cast<unsigned char>(i < given.size() ? given[i] : 0);
  }
  return diff == 0;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

std::string wire(const HttpResponse& r, bool withBody) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reasonOf(r.status) + "\r\n";
  out += "Content-Type: " + (r.contentType.empty() ? std::string("text/plain; charset=utf-8") : r.contentType) + "\r\n";
  // The length is that of the body even when the body is left out, so a HEAD reply announces what
  // GET would send.
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  // The page needs nothing from elsewhere, and may not be framed by another site.
  out += "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
         "connect-src 'self'; img-src data:; frame-ancestors 'none'\r\n";
  if (r.status == 401) {
    out += "WWW-Authenticate: Bearer\r\n";
  }
  out += "\r\n";
  if (withBody) {
    out += r.body;
  }
  return out;
}

// Leaves the content type empty, which wire replaces with its plain-text default.
HttpResponse plain(int status, std::string text) { return HttpResponse{status, "", std::move(text) + "\n"}; }

}  // namespace

errs::Result<std::optional<StatusAddress>> ParseStatusAddress(std::string_view text) {
  // Success without a value: the caller can tell "off" from an error.
  if (text == "off") {
    return {std::nullopt, errs::Error()};
  }
  const auto bad = [&](const char* why) {
    return errs::Result<std::optional<StatusAddress>>{std::nullopt,
                                                      errs::Error::New("statusAddress " + std::string(text) + ": " + why)};
  };
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") {
      return bad("an IPv6 address is written [address]:port");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    // More than one colon means an IPv6 address without brackets, where the port could not be told
    // from the last group; "::1:5980" is refused here.
    if (colon == std::string_view::npos || text.find(':') != colon) {
      return bad("expected address:port");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // Parsing into an unsigned, wider than 16 bits, lets 65536 be read and then refused by range,
  // while "-1" and an empty port fail in from_chars. The end check refuses trailing characters, as
  // in "59x".
  if (ec != std::errc() || end != port.data() + port.size() || number > 65535) {
    return bad("the port is not a number from 0 to 65535");
  }
  asio::error_code addrErr;
  const asio::ip::address address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : std::string(host), addrErr);
  if (addrErr) {
    return bad("the host is not an IP address");
  }
  return {StatusAddress{address.to_string(), static_cast<uint16_t>(number), address.is_loopback()}, errs::Error()};
}

bool CarriesToken(const HttpRequest& request, std::string_view token) {
  constexpr std::string_view kBearer = "Bearer ";
  // A bearer header with something after the scheme decides alone: if its token is wrong, the
  // query is not tried. Another scheme, or "Bearer " with nothing behind it, falls through to the
  // query member.
  if (request.authorization.size() > kBearer.size() &&
      equalsIgnoringCase(std::string_view(request.authorization).substr(0, kBearer.size()), kBearer)) {
    return sameInConstantTime(std::string_view(request.authorization).substr(kBearer.size()), token);
  }
  const std::optional<std::string> given = queryMember(request.query, "token");
  return given && sameInConstantTime(*given, token);
}

// The acceptor is built on the context, so the context has to be declared before it.
struct StatusEndpoint::Impl {
  explicit Impl(EndpointOptions opts) : options(std::move(opts)), acceptor(context) {}

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      // as_tuple hands errors back as values, so a failed accept does not throw out of the loop
      // and end it.
      auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
      if (ec == asio::error::operation_aborted) {
        co_return;
      }
      if (ec) {
        // A lasting failure (no descriptors left) must not spin.
        asio::steady_timer pause(context, std::chrono::milliseconds(100));
        co_await pause.async_wait(as_tuple(use_awaitable));
        continue;
      }
      if (open >= options.maxConnections) {
        continue;  // the socket closes as it goes out of scope
      }
      // Counted before the spawn, so the next turn of the loop already sees it. The completion
      // handler takes it off again whether the exchange returned or threw.
      ++open;
      asio::co_spawn(context, exchange(std::move(socket)), [this](std::exception_ptr) { --open; });
    }
  }

  // One request and its answer, all within the exchange limit.
  asio::awaitable<void> exchange(tcp::socket socket) {
    asio::steady_timer limit(context, options.exchangeLimit);
    // Closing the socket makes a pending read or write complete with an error, which resumes the
    // coroutine and lets it end. A cancelled wait arrives with an error set and leaves the socket
    // alone.
    limit.async_wait([&socket](asio::error_code ec) {
      if (!ec) {
        asio::error_code ignored;
        socket.close(ignored);
      }
    });
    asio::streambuf buffer(options.maxRequestBytes);
    auto [ec, n] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", as_tuple(use_awaitable));
    HttpResponse response;
    bool withBody = true;
    // not_found means the buffer reached maxRequestBytes without a blank line. Other errors, such
    // as a client that left or the limit closing the socket, leave nobody to answer.
    if (ec == asio::error::not_found) {
      response = plain(431, "request too large");
    } else if (ec) {
      limit.cancel();
      co_return;
    } else {
      // n ends just after the blank line, so bytes read beyond it stay out of the head. The view
      // points into the buffer; parseHead copies what it keeps.
      const std::string_view head(static_cast<const char*>(buffer.data().data()), n);
      std::optional<HttpRequest> request = parseHead(head);
      withBody = !request || request->method != "HEAD";
      response = answer(request);
    }
    // The string from wire lives until the whole co_await expression is done, so the buffer stays
    // valid during the write. A write error is dropped, since the connection ends either way.
    co_await asio::async_write(socket, asio::buffer(wire(response, withBody)), as_tuple(use_awaitable));
    limit.cancel();
    asio::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  HttpResponse answer(const std::optional<HttpRequest>& request) {
    if (!request) {
      return plain(400, "bad request");
    }
    if (request->method != "GET" && request->method != "HEAD") {
      return plain(405, "only GET");
    }
    // With no token set nothing is asked for; Start lets that happen on loopback addresses only.
    if (!options.token.empty() && !CarriesToken(*request, options.token)) {
      return plain(401, "a token is needed");
    }
    try {
      // Runs inside the coroutine without suspending, so a slow handler holds up accepting, other
      // exchanges and their time limits.
      return options.handler(*request);
    } catch (const std::exception& e) {
      // The exception text goes to the log only; the client gets a general 503.
      logger::Log("stepxc", "status endpoint:", e.what());
      return plain(503, "not available");
    }
  }

  EndpointOptions options;
  asio::io_context context{1};
  tcp::acceptor acceptor;
  std::size_t open = 0;  // touched on the endpoint's thread alone
  std::thread thread;
};

std::unique_ptr<StatusEndpoint> StatusEndpoint::Start(EndpointOptions options) {
  auto [address, err] = ParseStatusAddress(options.address);
  if (err) {
    logger::Log("stepad", "status endpoint not started:", err.Text());
    return nullptr;
  }
  // "off" is a valid setting, so it ends here without a log line.
  if (!address) {
    return nullptr;
  }
  if (!address->loopback && options.token.empty()) {
    logger::Log("stepnt", "status endpoint not started: statusAddress", options.address,
                "is not a loopback address and statusToken is not set");
    return nullptr;
  }
  // The options are moved from here on; later lines have to read impl->options.
  auto impl = std::make_unique<Impl>(std::move(options));
  const tcp::endpoint where(asio::ip::make_address(address->host), address->port);
  // Each step runs only if the one before succeeded, so ec keeps the first failure for the log.
  asio::error_code ec;
  impl->acceptor.open(where.protocol(), ec);
  if (!ec) {
    impl->acceptor.bind(where, ec);
  }
  if (!ec) {
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    logger::Log("stepbd", "status endpoint not started: cannot listen on", impl->options.address, ec.message());
    return nullptr;
  }
  // Asks the socket rather than the settings, because port 0 lets the system choose one.
  const uint16_t port = impl->acceptor.local_endpoint().port();
  // The host is cut from the text as configured, up to its last colon, which keeps the brackets an
  // IPv6 address needs in a URL.
  logger::Log("stepon", "status page on http://" + impl->options.address.substr(0, impl->options.address.rfind(':')) +
                            ":" + std::to_string(port) + "/");
  // Spawned before the thread starts: run returns at once when the context has no work.
  asio::co_spawn(impl->context, impl->acceptLoop(), asio::detached);
  // The Impl stays at the same heap address when its unique_ptr moves, so this pointer holds until
  // the destructor has joined the thread.
  Impl* running = impl.get();
  impl->thread = std::thread([running] { running->context.run(); });
  return std::unique_ptr<StatusEndpoint>(new StatusEndpoint(std::move(impl), port));
}

StatusEndpoint::StatusEndpoint(std::unique_ptr<Impl> impl, uint16_t port) : impl_(std::move(impl)), port_(port) {}

StatusEndpoint::~StatusEndpoint() {
  // stop makes run return without finishing open exchanges, but a handler already running
  // completes first, and the join waits for it.
  impl_->context.stop();
  impl_->thread.join();
}

}  // namespace mllp
