/*
 * Checks address parsing and token matching directly, and the running endpoint over real loopback
 * connections. The endpoint tests start servers on port 0, so the system picks a free port, and
 * then read it back from port(). A blocking client sends raw request text and reads until the
 * connection closes, which works because the endpoint ends each connection after one reply. The
 * handler made by echoing answers with method and path, so a reply's body shows how the request
 * was parsed.
 */
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <optional>
#include <string>

#include "mllp/status/endpoint.h"
#include "testing/log_capture.h"

namespace mllp {
namespace {

using asio::ip::tcp;

// Sends `request` as it stands and reads until the endpoint closes the connection.
std::string roundTrip(uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  std::string reply;
  // The endpoint's close ends this read with eof. Taking the error here keeps that from throwing,
  // and a connection closed unanswered gives an empty string.
  asio::error_code ec;
  asio::read(s, asio::dynamic_buffer(reply), ec);
  return reply;
}

// Each header passed in has to bring its own line end, because only the blank line that closes the
// head is added after them.
std::string get(uint16_t port, const std::string& target, const std::string& headers = "") {
  return roundTrip(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
}

// "HTTP/1.1 " takes 9 characters, so the code is at 9 to 11 and a reply needs at least 12. No
// reply gives 0, which matches no expected status.
int statusOf(const std::string& reply) { return reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0; }

std::string bodyOf(const std::string& reply) {
  const std::size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The default token is empty, so an address beyond loopback starts only when the test passes one.
EndpointOptions echoing(std::string address, std::string token = "") {
  EndpointOptions o;
  o.address = std::move(address);
  o.token = std::move(token);
  o.handler = [](const HttpRequest& r) { return HttpResponse{200, "text/plain", r.method + " " + r.path}; };
  return o;
}

TEST(StatusAddressTest, ParsesAddressesAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    uint16_t port;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:5980", "127.0.0.1", 5980, true},
      {"127.1.2.3:1", "127.1.2.3", 1, true},
      {"localhost:80", "127.0.0.1", 80, true},
      {"[::1]:5980", "::1", 5980, true},
      {"0.0.0.0:5980", "0.0.0.0", 5980, false},
      {"[::]:0", "::", 0, false},
      {"192.0.2.7:5980", "192.0.2.7", 5980, false},
      {"[fe80::1]:9", "fe80::1", 9, false},
      {"127.0.0.1", nullptr, 0, false},
      {"127.0.0.1:65536", nullptr, 0, false},
      {"127.0.0.1:-1", nullptr, 0, false},
      {"127.0.0.1:59x", nullptr, 0, false},
      {"::1:5980", nullptr, 0, false},
      {"[::1]5980", nullptr, 0, false},
      {"status.example:5980", nullptr, 0, false},
      {"", nullptr, 0, false},
  };
  for (const Case& c : cases) {
    auto [address, err] = ParseStatusAddress(c.text);
    // A refused text has no address to look at, so the remaining checks are skipped.
    if (!c.host) {
      EXPECT_TRUE(err) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err.Text();
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
    EXPECT_EQ(address->loopback, c.loopback) << c.text;
  }
  // "off" has to give neither an error nor an address, which the table above has no way to
  // express.
  auto [off, offErr] = ParseStatusAddress("off");
  EXPECT_FALSE(offErr);
  EXPECT_FALSE(off);
}

// The token holds a "%" on purpose: in the query it has to be sent as %25, so a missing decode
// step would fail, while the header carries it unchanged. The near misses are one character short
// and one too long, to catch a comparison that stops at the shorter text.
TEST(StatusTokenTest, BearerHeaderOrQueryMember) {
  struct Case {
    const char* authorization;
    const char* query;
    bool carries;
  } cases[] = {
      {"Bearer s3cr%t", "", true},
      {"bearer s3cr%t", "", true},
      {"", "token=s3cr%25t", true},
      {"", "a=1&token=s3cr%25t&b=2", true},
      {"Bearer s3cr%", "", false},
      {"Bearer s3cr%tt", "", false},
      {"Basic s3cr%t", "", false},
      {"Bearer ", "", false},
      {"", "token=", false},
      {"", "xtoken=s3cr%25t", false},
      {"", "", false},
      {"Bearer wrong", "token=s3cr%25t", false},  // a header that is there is the one that counts
  };
  for (const Case& c : cases) {
    HttpRequest r;
    r.authorization = c.authorization;
    r.query = c.query;
    EXPECT_EQ(CarriesToken(r, "s3cr%t"), c.carries) << c.authorization << " ?" << c.query;
  }
}

// Covers the answers given before the handler is reached (400, 405 and 431) beside those that come
// from it. HEAD must give status 200 with an empty body. The last request has a 9000-byte header,
// above the default limit of 8192 bytes, so the end of its head is never found.
TEST(StatusEndpointTest, AnswersGetRequestsAndRefusesTheRest) {
  auto endpoint = StatusEndpoint::Start(echoing("127.0.0.1:0"));
  ASSERT_TRUE(endpoint);
  const uint16_t port = endpoint->port();
  struct Case {
    std::string request;
    int status;
    std::string body;
  } cases[] = {
      {"GET /metrics?x=1 HTTP/1.1\r\n\r\n", 200, "GET /metrics"},
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", 200, "GET /"},
      {"HEAD / HTTP/1.1\r\n\r\n", 200, ""},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, "only GET\n"},
      {"GET nowhere HTTP/1.1\r\n\r\n", 400, "bad request\n"},
      {"hello\r\n\r\n", 400, "bad request\n"},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431, "request too large\n"},
  };
  for (const Case& c : cases) {
    const std::string reply = roundTrip(port, c.request);
    // Only the first 40 characters are printed on failure, which keeps the oversized request out
    // of the output.
    EXPECT_EQ(statusOf(reply), c.status) << c.request.substr(0, 40);
    EXPECT_EQ(bodyOf(reply), c.body) << c.request.substr(0, 40);
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
  }
}

TEST(StatusEndpointTest, AnAddressBeyondLoopbackNeedsTheToken) {
  {
    testing_support::LogCapture log;
    // Refused before a socket is opened, so nothing listens on the wildcard address even for a
    // moment.
    EXPECT_FALSE(StatusEndpoint::Start(echoing("0.0.0.0:0")));
    EXPECT_EQ(log.With("stepnt status endpoint not started: statusAddress 0.0.0.0:0 is not a loopback address").size(),
              1u);
  }
  struct Case {
    const char* address;
    const char* token;
    std::string target;
    std::string headers;
    int status;
  } cases[] = {
      {"0.0.0.0:0", "s3cret", "/", "", 401},
      {"0.0.0.0:0", "s3cret", "/", "Authorization: Bearer s3cret\r\n", 200},
      {"0.0.0.0:0", "s3cret", "/?token=s3cret", "", 200},
      {"0.0.0.0:0", "s3cret", "/?token=s3cre", "", 401},
      {"0.0.0.0:0", "s3cret", "/", "Authorization: Bearer s3cretx\r\n", 401},
      {"127.0.0.1:0", "s3cret", "/", "", 401},  // a token, once set, is asked for everywhere
      {"127.0.0.1:0", "", "/", "", 200},
  };
  for (const Case& c : cases) {
    auto endpoint = StatusEndpoint::Start(echoing(c.address, c.token));
    ASSERT_TRUE(endpoint) << c.address;
    const std::string reply = get(endpoint->port(), c.target, c.headers);
    EXPECT_EQ(statusOf(reply), c.status) << c.address << " " << c.target << " " << c.headers;
    // A 401 has to name the scheme that the client should use.
    if (c.status == 401) {
      EXPECT_NE(reply.find("WWW-Authenticate: Bearer"), std::string::npos);
    }
  }
}

TEST(StatusEndpointTest, ATakenPortOrOffStartsNothing) {
  auto first = StatusEndpoint::Start(echoing("127.0.0.1:0"));
  ASSERT_TRUE(first);
  testing_support::LogCapture log;
  // The first endpoint still holds this port, so the bind or listen must fail. Asking for its real
  // port avoids relying on a fixed number being taken.
  EXPECT_FALSE(StatusEndpoint::Start(echoing("127.0.0.1:" + std::to_string(first->port()))));
  EXPECT_EQ(log.With("stepbd status endpoint not started: cannot listen on").size(), 1u);
  EXPECT_FALSE(StatusEndpoint::Start(echoing("off")));
  // "nowhere" has no colon and already fails in parsing, so it is logged under another code than
  // the taken port.
  EXPECT_FALSE(StatusEndpoint::Start(echoing("nowhere")));
  EXPECT_EQ(log.With("stepad status endpoint not started: statusAddress nowhere").size(), 1u);
  EXPECT_EQ(statusOf(get(first->port(), "/")), 200) << "the first goes on serving";
}

TEST(StatusEndpointTest, ASilentClientIsClosedAtTheLimitAndConnectionsAreCapped) {
  EndpointOptions o = echoing("127.0.0.1:0");
  // With room for one connection, a single idle client is enough to reach the cap.
  o.maxConnections = 1;
  // Short enough for a quick test, yet it has to outlast the refused request below, which must
  // arrive while the silent client still holds its place.
  o.exchangeLimit = std::chrono::milliseconds(300);
  auto endpoint = StatusEndpoint::Start(std::move(o));
  ASSERT_TRUE(endpoint);
  asio::io_context io;
  tcp::socket silent(io);
  // Connected before the second client, so the accept loop takes this one first and counts it.
  silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), endpoint->port()));
  // While the silent one holds the only place, another is closed without an answer.
  EXPECT_EQ(get(endpoint->port(), "/"), "");
  std::string got;
  asio::error_code ec;
  // Blocks until the endpoint's timer closes the socket. Nothing was sent, so the endpoint is
  // still waiting for a head at that point and has no reply to write.
  asio::read(silent, asio::dynamic_buffer(got), ec);
  // eof shows that the other side closed the connection, rather than the read failing for another
  // reason.
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, "") << "closed at the limit, unanswered";
  EXPECT_EQ(statusOf(get(endpoint->port(), "/")), 200) << "its place is free again";
}

}  // namespace
}  // namespace mllp
