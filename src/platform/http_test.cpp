/*
 * Runs the HTTP client against real loopback servers, a script process started by each test, so no
 * state passes from one test to another. A test first checks that its server is ready, since the
 * URLs are built from the port the script reports. The /echo and /gather replies carry what the
 * server saw, as "key: value" lines, a blank line and, for /echo, the request body; the helpers
 * pick these apart, so cookies and connections are judged from the server's side.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/script_server.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testing_support::ScriptServer;

const std::string kServerScript = testing_support::BesideSource(__FILE__, "testing/http_server.py");

// Half a second keeps the failing exchanges quick, yet stays well below the 3 s that the slow
// routes take.
HttpOptions ShortLimit() {
  HttpOptions options;
  options.timeout = 500ms;
  return options;
}

// One loopback server of testing/http_server.py for the test that creates it.
class TestServer {
 public:
  explicit TestServer(bool tls = false)
      : tls_(tls), process_(kServerScript, tls ? std::vector<std::string>{"--tls"} : std::vector<std::string>{}) {}

  // Without a reported port, Url would build an address with nothing after the colon.
  bool Ready() const { return process_.error().empty() && !process_.Get("port").empty(); }
  // Another `host` reaches the same server under a different name, which the certificate check
  // needs.
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return (tls_ ? "https://" : "http://") + host + ":" + process_.Get("port") + path;
  }
  std::string CaFile() const { return process_.Get("ca"); }
  void Stop() { process_.Stop(); }

 private:
  bool tls_;
  ScriptServer process_;
};

// The value of a "key: value" line of an /echo reply.
std::string Echoed(const HttpReply& reply, const std::string& key) {
  // The newline put in front lets the first line match like the others, and the one kept at the
  // end closes the last value. "a: 1\nb: 2\n\nxyz" becomes "\na: 1\nb: 2\n", so text in the body
  // is never taken for a key. With no blank line, npos + 1 wraps to 0 and every key is missing.
  std::string head = "\n" + reply.body.substr(0, reply.body.find("\n\n") + 1);
  std::size_t start = head.find("\n" + key + ": ");
  if (start == std::string::npos) {
    return "<missing " + key + ">";
  }
  // Skips the leading newline, the key and ": ", hence the 3.
  start += key.size() + 3;
  return head.substr(start, head.find('\n', start) - start);
}

// The request body as the /echo route saw it.
std::string EchoedBody(const HttpReply& reply) { return reply.body.substr(reply.body.find("\n\n") + 2); }

// A failed exchange must not leak a partial result, even when some of the body had already
// arrived.
void ExpectFailure(const HttpReply& reply) {
  EXPECT_NE(reply.error.find("failed"), std::string::npos) << reply.error;
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(reply.body, "");
}

TEST(HttpClientTest, PostsJsonAndReturnsTheReply) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  // Line breaks, a tab, quotes and a two-byte UTF-8 character show that the body arrives byte for
  // byte.
  const std::string body = "{\n\t\"o\": {\"i\": \"\xC3\xA9\"}\n}";
  HttpReply reply = NewHttpClient()->PostJson(server.Url("/echo"), body);
  ASSERT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Echoed(reply, "content-type"), "application/json");
  EXPECT_EQ(EchoedBody(reply), body);
  // The server's Date header, to the second: near this machine's clock, as both run here.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(reply.date), static_cast<double>(now), 5.0);
}

TEST(HttpClientTest, ReturnsTheStatusWithoutJudgingIt) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  auto client = NewHttpClient();
  // An error status is still a completed exchange, so `error` stays empty for 404 and 500 too.
  for (int status : {201, 404, 500}) {
    HttpReply reply = client->PostJson(server.Url("/status/" + std::to_string(status)), "{}");
    EXPECT_EQ(reply.error, "") << status;
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, "status " + std::to_string(status));
  }
}

TEST(HttpClientTest, RedirectsAreNotFollowed) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  HttpReply reply = NewHttpClient()->PostJson(server.Url("/redirect"), "{}");
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 302);
  EXPECT_EQ(reply.body, "moved");
}

TEST(HttpClientTest, CookiesStayWithTheClientThatReceivedThem) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  auto first = NewHttpClient();
  auto second = NewHttpClient();
  ASSERT_EQ(first->PostJson(server.Url("/login"), "{}").error, "");
  EXPECT_EQ(Echoed(first->PostJson(server.Url("/echo"), "{}"), "cookie"), "sid=abc123");
  // The empty value means the server saw no cookie; an absent line would give "<missing cookie>"
  // instead.
  EXPECT_EQ(Echoed(second->PostJson(server.Url("/echo"), "{}"), "cookie"), "");
}

TEST(HttpClientTest, ReusesItsConnectionBetweenRequests) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  auto client = NewHttpClient();
  std::string firstPeer = Echoed(client->PostJson(server.Url("/echo"), "{}"), "peer");
  EXPECT_EQ(Echoed(client->PostJson(server.Url("/echo"), "{}"), "peer"), firstPeer);
}

TEST(HttpClientTest, RequestsAtTheSameTimeShareTheCookiesAndEachHaveAConnection) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  auto client = NewHttpClient();
  ASSERT_EQ(client->PostJson(server.Url("/login"), "{}").error, "");
  // /gather/4 answers only once four requests wait there together: a client that sent them one
  // after another would get "apart" after five seconds.
  constexpr int kAtOnce = 4;
  std::set<std::string> peers;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    // Sized before the threads start, so each writes to an element of its own that never moves.
    std::vector<HttpReply> replies(kAtOnce);
    {
      // The jthreads join at the end of this block, so the replies are complete before they are
      // read.
      std::vector<std::jthread> senders;
      for (HttpReply& reply : replies) {
        senders.emplace_back([&] { reply = client->PostJson(server.Url("/gather/4"), "{}"); });
      }
    }
    std::set<std::string> roundPeers;
    for (const HttpReply& reply : replies) {
      EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
      EXPECT_EQ(Echoed(reply, "cookie"), "sid=abc123");
      roundPeers.insert(Echoed(reply, "peer"));
    }
    EXPECT_EQ(roundPeers.size(), static_cast<size_t>(kAtOnce));
    peers.insert(roundPeers.begin(), roundPeers.end());
  }
  // The set holds the peers of both rounds: one fresh connection in the second round would make it
  // five.
  EXPECT_EQ(peers.size(), static_cast<size_t>(kAtOnce)) << "the second round reuses the first round's connections";
}

TEST(HttpClientTest, SlowRepliesFailAtTheLimitAndTheClientStaysUsable) {
  TestServer server;
  ASSERT_TRUE(server.Ready());
  // /slow holds its headers for 3 s; /trickle sends a byte every 100 ms for 3 s.
  for (const char* path : {"/slow", "/trickle"}) {
    SCOPED_TRACE(path);
    auto client = NewHttpClient(ShortLimit());
    auto start = std::chrono::steady_clock::now();
    HttpReply reply = client->PostJson(server.Url(path), "{}");
    auto elapsed = std::chrono::steady_clock::now() - start;
    ExpectFailure(reply);
    EXPECT_GE(elapsed, ShortLimit().timeout - 50ms) << reply.error;
    // The upper bound of 2 s lies below the servers' 3 s, so only the limit can have ended the
    // exchange. For /trickle it must cover the whole exchange, as a limit on silence would be
    // reset by each byte.
    EXPECT_LT(elapsed, ShortLimit().timeout + 1500ms) << reply.error;
    HttpReply after = client->PostJson(server.Url("/echo"), "{}");
    EXPECT_EQ(after.status, 200) << after.error;
  }
}

TEST(HttpClientTest, FailuresComeBackAsText) {
  TestServer live;
  TestServer gone;
  ASSERT_TRUE(live.Ready());
  ASSERT_TRUE(gone.Ready());
  // Stopped only after it was ready, so its URL has a port on which nothing listens any more.
  gone.Stop();
  const std::string liveUrl = live.Url("/echo");
  for (const std::string& url : {gone.Url("/echo"), liveUrl.substr(liveUrl.find("://") + 3), "ftp" + liveUrl.substr(4),
                                 std::string("file:///etc/hosts"), std::string("no scheme at all")}) {
    SCOPED_TRACE(url);
    ExpectFailure(NewHttpClient(ShortLimit())->PostJson(url, "{}"));
  }
}

TEST(HttpClientTest, UntrustedCertificateIsRejected) {
  TestServer server(/*tls=*/true);
  ASSERT_TRUE(server.Ready());
  // No extra anchor is given here, so the server's certificate leads to no trusted root.
  ExpectFailure(NewHttpClient()->PostJson(server.Url("/echo"), "{}"));
}

TEST(HttpClientTest, ExtraTrustAnchorStillChecksTheHostName) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so nothing below runs on Windows.
  GTEST_SKIP() << "the Windows client trusts only the system's store";
#endif
  TestServer server(/*tls=*/true);
  ASSERT_TRUE(server.Ready());
  HttpOptions trusting;
  trusting.extraCaFile = server.CaFile();
  auto client = NewHttpClient(trusting);
  HttpReply reply = client->PostJson(server.Url("/echo"), "{}");
  EXPECT_EQ(reply.error, "");
  EXPECT_EQ(reply.status, 200);
  // The certificate names 127.0.0.1 only.
  ExpectFailure(client->PostJson(server.Url("/echo", "localhost"), "{}"));
}

}  // namespace
}  // namespace platform
