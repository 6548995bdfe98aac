/*
 * Checks GetDoc against a fake server: how the shapes of a reply become a document and an error,
 * how cookies and connections stay with one session, and what a refused certificate or an expired
 * time limit leaves behind. Each test starts a server of its own. Within a test, the knobs given
 * to that server hold until Config changes them.
 */
#include "ks6api/session.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ks6api/btcomm.h"
#include "ks6api/testing/fake_server.h"

namespace ks6api {
namespace {

using ks6api_testing::FakeServer;
using namespace std::chrono_literals;

// A fresh session gets a successful answer to this request, so tests can use it without a login;
// HL7_Socket_Document_Empty is refused in that state.
ezjson::JsonMap Open() { return NewParamListMap("SS_GetCurrentAuthStepDoc"); }

TEST(GetDoc, ReplyShapes) {
  struct Case {
    const char* config;
    bool success;
    const char* inError;  // "" for none
  };
  const Case cases[] = {
      {R"({"status": 200, "replyShape": "normal"})", true, ""},
      {R"({"status": 500, "replyShape": "normal"})", true, ""},  // the status is not examined
      {R"({"status": 200, "replyShape": "html"})", false, "w75lxygi4w"},
      {R"({"status": 200, "replyShape": "twoCmds"})", false, "cmds can only contain 1 element"},
      {R"({"status": 200, "replyShape": "missingO"})", false, "d2v0h1"},
  };
  FakeServer server;
  ASSERT_TRUE(server.Ready());
  for (const Case& c : cases) {
    // Each row names both knobs because they persist: without its own status, the third row would
    // still run with the 500 of the second.
    server.Config(c.config);
    auto sess = server.NewSession();
    testing::internal::CaptureStdout();
    auto [doc, err] = sess->GetDoc(Open());
    testing::internal::GetCapturedStdout();
    // The document is checked even when an error came back, because it must not pass for a success
    // either.
    EXPECT_EQ(DocIsSuccess(doc), c.success) << c.config;
    if (*c.inError == '\0') {
      EXPECT_FALSE(err) << c.config << ": " << err.Text();
    } else {
      EXPECT_NE(err.Text().find(c.inError), std::string::npos) << c.config << ": " << err.Text();
    }
  }
}

TEST(GetDoc, CookiesStayWithTheirSessionOverOneConnection) {
  FakeServer server;
  ASSERT_TRUE(server.Ready());
  auto a = server.NewSession();
  auto b = server.NewSession();
  ASSERT_FALSE(a->Login("relay", "secret", "", ""));
  ASSERT_FALSE(b->Login("relay", "secret", "", ""));
  // Run after b's login with the same account, this shows that the second login did not end or
  // replace a's session.
  EXPECT_TRUE(DocIsSuccess(a->GetDoc(NewParamListMap("HL7_Socket_Document_Empty")).first));

  auto sessions = ezjson::GetMap(server.State(), {"sessions"}).first;
  ASSERT_EQ(sessions->size(), 2u);  // b did not ride on a's cookie
  for (const auto& [id, record] : *sessions) {
    // The login and any later request of a session must share one connection; a count of 2 would
    // mean that it was not kept alive between exchanges.
    EXPECT_EQ(ezjson::GetInt(*record.As<ezjson::JsonMap>(), {"connections"}).first, 1) << id;
  }
  // Without the cookie store's help a fresh session is refused.
  auto stranger = server.NewSession();
  EXPECT_FALSE(DocIsSuccess(stranger->GetDoc(NewParamListMap("HL7_Socket_Document_Empty")).first));
}

TEST(GetDoc, UntrustedCertificateFailsEveryExchange) {
  FakeServer server("{}", true);
  ASSERT_TRUE(server.Ready());
  // No CA is passed in the options, so the server's self-signed certificate has nothing to be
  // verified against.
  auto sess = server.NewSession(true);
  EXPECT_EQ(sess->ApiUrl().rfind("https://", 0), 0u);
  // The second pass shows that a certificate refused once is not accepted on a retry.
  for (int i = 0; i < 2; ++i) {
    auto [doc, err] = sess->GetDoc(Open());
    EXPECT_TRUE(err) << i;
    EXPECT_FALSE(DocIsSuccess(doc));
  }
  EXPECT_TRUE(sess->Login("relay", "secret", "", "").Text().starts_with("eiw8f: "));
}

// A reply that the server holds back past the exchange's limit fails at that limit, and the next
// exchange of the same session goes through. The limit is shortened here; by default it is 10 s.
TEST(GetDoc, AReplyHeldPastTheLimitFailsAtTheLimitAndTheSessionStaysUsable) {
  EXPECT_EQ(platform::HttpOptions{}.timeout, 10s);
  FakeServer server(R"({"delaySeconds": 3})");
  ASSERT_TRUE(server.Ready());
  auto sess = server.NewSession(false, {.timeout = 1s});
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  auto [doc, err] = sess->GetDoc(Open());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // a transport failure prints nothing
  EXPECT_TRUE(err.Text().starts_with("POST " + sess->ApiUrl() + " failed: ")) << err.Text();
  // The map itself must exist even on failure, so that callers can look into it without a null
  // check.
  EXPECT_TRUE(doc && doc->empty());
  EXPECT_GE(took, 950ms);
  // The server holds the reply for 3 s and the limit is 1 s, so a result below 2.5 s shows that
  // the limit, not the late reply, ended the call. The lower bound leaves 50 ms of slack for timer
  // precision.
  EXPECT_LT(took, 2500ms);
  // The delay has to be cleared first, or this exchange would run into the same 1 s limit.
  server.Config(R"({"delaySeconds": 0})");
  EXPECT_TRUE(DocIsSuccess(sess->GetDoc(Open()).first));
}

}  // namespace
}  // namespace ks6api
