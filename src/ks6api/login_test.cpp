/*
 * Runs the login against a fake server that is configured with JSON and records the requests it
 * receives. Successful runs check the session's fields and the number, order and shape of the
 * requests. Failing runs compare the error text, whose prefix shows the stage that stopped, and
 * check that no session token was set. The domain search and the step reader are also tested on
 * their own, without a server. Request counts follow from the stages: four requests up to the
 * password, then two for each optional step and one for the final facts.
 */
#include "ks6api/login.h"

#include <gtest/gtest.h>

#include "ks6api/session.h"
#include "ks6api/testing/fake_server.h"
#include "ks6api/totp.h"

namespace ks6api {
namespace {

using ks6api_testing::FakeServer;

constexpr const char* kKey = "JBSWY3DPEHPK3PXP";

TEST(SearchForDomainKeyOrPhrase, KeyFirstThenNameCaseInsensitive) {
  auto doc = ezjson::DecodeStr(R"({"filteredRecords": 2, "Columns": [{"columnName": "DomainPK"},
      {"columnName": "DomainName"}], "Rows": [["AB12", "North Clinic"], ["CD34", "South Clinic"]]})")
                 .first;
  struct Case {
    const char* wanted;
    const char* key;
  };
  // "CLINIC" occurs in both names, so the first row wins. "CD34" matches neither key nor name of
  // row 0 and is found as the key of row 1. Results are in lower case because the search returns
  // the lowered key.
  const Case cases[] = {{"south", "cd34"},  {"ab12", "ab12"}, {"CD34", "cd34"},
                        {"CLINIC", "ab12"}, {"west", ""},     {"", "ab12"}};
  for (const Case& c : cases) {
    EXPECT_EQ(searchForDomainKeyOrPhrase(doc, c.wanted), c.key) << c.wanted;
  }
  // The copy is by value, so erasing the count does not alter `doc`. The rows are still there, but
  // with no count the search does not look at them.
  ezjson::MapData withoutCount = *doc;
  withoutCount.erase("filteredRecords");
  EXPECT_EQ(searchForDomainKeyOrPhrase(std::make_shared<ezjson::MapData>(withoutCount), "south"), "");
}

// The capital sigma at the end of the name has to become the ordinary small sigma, as in the
// phrase. Lower-casing that chose the word-final form would make the search miss.
TEST(SearchForDomainKeyOrPhrase, NonLatinNames) {
  auto doc = ezjson::DecodeStr(R"({"filteredRecords": 1, "Columns": [{"columnName": "DomainPK"},
      {"columnName": "DomainName"}], "Rows": [["ΚΛ1", "Κλινική ΑΘΗΝΑΣ"]]})")
                 .first;
  EXPECT_EQ(searchForDomainKeyOrPhrase(doc, "αθηνασ"), "κλ1");
}

// A number is not converted to text, and a missing inner or outer key gives the same "Error".
TEST(NextStep, MissingOrNotTextIsError) {
  EXPECT_EQ(NextStep(ezjson::DecodeStr(R"({"CustomObject": {"NextStep": "GetDomain"}})").first), "GetDomain");
  EXPECT_EQ(NextStep(ezjson::DecodeStr(R"({"CustomObject": {"NextStep": 3}})").first), "Error");
  EXPECT_EQ(NextStep(ezjson::DecodeStr(R"({"CustomObject": {}})").first), "Error");
  EXPECT_EQ(NextStep(ezjson::NewMap()), "Error");
}

TEST(Login, PlainLoginSetsTheSessionFacts) {
  FakeServer server;
  ASSERT_TRUE(server.Ready());
  auto sess = server.NewSession();
  auto err = sess->Login("relay", "secret", "", "");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(sess->Token, "redacted");
  EXPECT_EQ(sess->User, "relay");
  EXPECT_EQ(sess->DomainPK, "D1");
  EXPECT_EQ(sess->DomainName, "Main Clinic");
  EXPECT_EQ(sess->Version, "6.1.0-fake");

  // Open, Submit user, Fetch, Submit password, Fetch (plain); the token travels from the open on.
  struct Shape {
    const char* docId;
    bool recordPK;
    bool fromApi;
    bool document;
  };
  // Only the opening request lacks "RecordPK", as no token is known yet. The last row has no
  // "FromAPI" because the session facts are fetched in the plain form.
  const Shape shapes[] = {{"SS_GetCurrentAuthStepDoc", false, false, false},
                          {"SS_SaveCurrentAuthStepDoc", true, true, true},
                          {"SS_GetCurrentAuthStepDoc", true, true, false},
                          {"SS_SaveCurrentAuthStepDoc", true, true, true},
                          {"SS_GetCurrentAuthStepDoc", true, false, false}};
  auto requests = ezjson::GetArrayOfMaps(server.State(), {"requests"}).first;
  // This must stop the test on a mismatch, because the loop below indexes `shapes` by request
  // number.
  ASSERT_EQ(requests.size(), std::size(shapes));
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& req = requests[i];
    EXPECT_EQ(ezjson::GetString(req, {"docId"}).first, shapes[i].docId) << i;
    EXPECT_EQ(!ezjson::GetString(req, {"params", "RecordPK"}).second, shapes[i].recordPK) << i;
    EXPECT_EQ(ezjson::GetBool(req, {"params", "FromAPI"}).first, shapes[i].fromApi) << i;
    EXPECT_EQ(!ezjson::GetMap(req, {"document"}).second, shapes[i].document) << i;
    EXPECT_EQ(ezjson::GetString(req, {"cookie"}).first.empty(), i == 0) << i;  // cookie sent back
  }
}

// The optional steps are listed in the order in which Login handles them; another order would be
// refused.
TEST(Login, AllOptionalStepsWithDomainChoice) {
  FakeServer server(std::string(R"({"steps": ["SetupInernalAuth2", "UserNoticeAcknowledgment", "GetDomain"],
      "twoFactor": {"mode": "answer", "key": ")") +
                    kKey + R"("},
      "domains": [{"DomainPK": "AB12", "DomainName": "North Clinic"},
                  {"DomainPK": "CD34", "DomainName": "South Clinic"}]})");
  ASSERT_TRUE(server.Ready());
  auto sess = server.NewSession();
  auto err = sess->Login("relay", "secret", "south", kKey);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(sess->DomainPK, "CD34");
  EXPECT_EQ(sess->DomainName, "South Clinic");
  auto requests = ezjson::GetArrayOfMaps(server.State(), {"requests"}).first;
  // Four requests lead up to the password reply, then come a fetch and a submit for each of the
  // three optional steps, and one final fetch: 4 + 6 + 1 = 11.
  ASSERT_EQ(requests.size(), 11u);
  // Index 9 is the domain submission. It carries the lower-case key from the search, while the
  // session ends up with "CD34" as the server reports it.
  EXPECT_EQ(ezjson::GetString(requests[9], {"params", "DomainPK"}).first, "cd34");
}

TEST(Login, SecondFactorWithEmptyConfiguredKey) {
  FakeServer server(R"({"steps": ["SetupInernalAuth2"], "twoFactor": {"mode": "answer", "key": ""}})");
  ASSERT_TRUE(server.Ready());
  auto err = server.NewSession()->Login("relay", "secret", "", "");
  EXPECT_FALSE(err) << err.Text();
}

TEST(Login, IssuedKeyIsHandedBackAfterOneFetchAndOneSubmit) {
  FakeServer server(std::string(R"({"steps": ["SetupInernalAuth2"], "twoFactor": {"mode": "setup", "key": ")") + kKey +
                    R"("}})");
  ASSERT_TRUE(server.Ready());
  auto sess = server.NewSession();
  // Enrolment ends in an error even when it works, and the text after the colon is the key the
  // caller has to keep.
  EXPECT_EQ(sess->Login("relay", "secret", "", "").Text(), std::string("set2facode:") + kKey);
  EXPECT_EQ(sess->Token, "");
  auto ids = server.DocIds();
  // Four requests up to the password, then one fetch of the form and one submission of the code.
  // Nothing follows, since Login returns at that point.
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids[4], "SS_GetCurrentAuthStepDoc");
  EXPECT_EQ(ids[5], "SS_SaveCurrentAuthStepDoc");
  // The code made from the issued key was accepted: the server now expects answers.
  EXPECT_EQ(ezjson::GetString(server.State(), {"twoFactor", "mode"}).first, "answer");
  // A new session given the issued key as `fa` now goes through, which shows that the key in the
  // error text is the one the server enrolled.
  EXPECT_FALSE(server.NewSession()->Login("relay", "secret", "", kKey));
}

TEST(Login, StoppingBeforeEnrolmentSendsNothingForIt) {
  FakeServer server(std::string(R"({"steps": ["SetupInernalAuth2"], "twoFactor": {"mode": "setup", "key": ")") + kKey +
                    R"("}})");
  ASSERT_TRUE(server.Ready());
  auto sess = server.NewSession();
  EXPECT_EQ(sess->Login("relay", "secret", "", "", ks6api::Enrolment::kStopBefore).Text(), ks6api::kEnrolmentAsked);
  EXPECT_EQ(sess->Token, "");
  // The form was fetched, nothing was submitted for it, and the server still waits to enrol.
  auto ids = server.DocIds();
  // One request fewer than in a completed enrolment: the form must be fetched to see that a key
  // was issued, but the submission at index 5 is absent.
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[4], "SS_GetCurrentAuthStepDoc");
  EXPECT_EQ(ezjson::GetString(server.State(), {"twoFactor", "mode"}).first, "setup");
}

// Each case changes one thing and expects the complete error text. The second-factor and notice
// stages share the prefixes "sghgfh" and "asggdd", so the explanation after them tells the two
// apart.
TEST(Login, FailuresOfEachStage) {
  struct Case {
    std::string config;
    const char* password;
    const char* domain;
    const char* fa;
    const char* error;
  };
  const std::string answer = std::string(R"("twoFactor": {"mode": "answer", "key": ")") + kKey + R"("})";
  // A null step reads as "Error" and stops at stage 4, or at stage 5 when it follows a completed
  // second factor. The unknown step "X" passes both checks and stops only at stage 7. In
  // "JBSWY3DP-HPK3PXP" the dash is at index 8, and in "ab1" the digit 1 is at index 2, which are
  // the byte positions in the messages; the second also shows that small letters are accepted.
  const Case cases[] = {
      {R"({"refuse": {"open": "closed"}})", "secret", "", "", "eihbdn: unable to initiate login: closed"},
      {R"({"authToken": ""})", "secret", "", "", "swjebv: Auth token was not returned"},
      {R"({"refuse": {"user": "who"}})", "secret", "", "", "kjhdfj: Error subbmitting user name: who"},
      {R"({"refuse": {"passwordFetch": "pf"}})", "secret", "", "", "nfbnf: Next doc error: pf"},
      {R"({"refuse": {"passwordSubmit": null}})", "secret", "", "", "skjgfd: Next doc error: "},
      {"{}", "wrong", "", "", "skjdfh: Invalid username or password supplied"},
      {R"({"steps": [null]})", "secret", "", "", "jjwnmsw: Unexpected login step"},
      {R"({"steps": ["UserName"]})", "secret", "", "", "jjwnmsw: Unexpected login step"},
      {R"({"steps": ["X"]})", "secret", "", "", "jhkljj: Unexpected login step: X"},
      {"{\"steps\": [\"SetupInernalAuth2\", null], " + answer + "}", "secret", "", kKey,
       "jhjkfy: Unexpected login step: Error"},
      {"{\"steps\": [\"UserNoticeAcknowledgment\", \"SetupInernalAuth2\"], " + answer + "}", "secret", "", kKey,
       "jhkljj: Unexpected login step: SetupInernalAuth2"},
      {R"({"steps": ["SetupInernalAuth2"], "refuse": {"2faFetch": "tf"}})", "secret", "", "",
       "sghgfh: Next doc error: tf"},
      {"{\"steps\": [\"SetupInernalAuth2\"], " + answer + "}", "secret", "", "GEZDGNBVGY3TQOJQ",
       "asggdd: Internal auth error: invalid code"},
      {"{\"steps\": [\"SetupInernalAuth2\"], " + answer + "}", "secret", "", "JBSWY3DP-HPK3PXP",
       "rldjdm: illegal base32 data at input byte 8"},
      {R"({"steps": ["SetupInernalAuth2"], "twoFactor": {"mode": "setup", "key": "ab1"}})", "secret", "", "",
       "mnjskf: illegal base32 data at input byte 2"},
      {R"({"steps": ["UserNoticeAcknowledgment"], "refuse": {"noticeFetch": "nf"}})", "secret", "", "",
       "sghgfh: Next doc error: nf"},
      {R"({"steps": ["UserNoticeAcknowledgment"], "refuse": {"noticeSubmit": "ns"}})", "secret", "", "",
       "asggdd: Internal auth error: ns"},
      {R"({"steps": ["GetDomain"]})", "secret", "west", "", "nwovg: The requested domain was not found."},
      {R"({"steps": ["GetDomain"], "omitFilteredRecords": true})", "secret", "", "",
       "nwovg: The requested domain was not found."},
      {R"({"steps": ["GetDomain"], "refuse": {"domainSubmit": "ds"}})", "secret", "", "",
       "3hswi: Unable to select domain: ds"},
      {R"({"refuse": {"finish": "ff"}})", "secret", "", "", "sdjdho: Unable to finalize login: ff"},
  };
  FakeServer server;
  ASSERT_TRUE(server.Ready());
  const std::string defaults = R"({"steps": [], "refuse": {}, "authToken": null, "omitFilteredRecords": false,
      "twoFactor": {"mode": "answer", "key": ""}})";
  for (const Case& c : cases) {
    // One server runs all cases, so the defaults are put back first; otherwise a refusal or step
    // list from one case would leak into the next. A setting used by a new case therefore needs
    // its default in this list too.
    server.Config(defaults);
    server.Config(c.config);
    // A new session for each case keeps cookies and fields from an earlier login out of this one,
    // and makes the empty-token check below meaningful.
    auto sess = server.NewSession();
    auto err = sess->Login("relay", c.password, c.domain, c.fa);
    EXPECT_EQ(err.Text(), c.error) << c.config;
    EXPECT_EQ(sess->Token, "") << c.config;
  }
}

// Exchanges that fail (the server answers an HTML page at one point) and forms that lack a field.
// Where the Part does not examine an exchange error, the empty document fails the success test and
// the stage reports its own message with an empty explanation.
TEST(Login, ExchangeFailuresAndMissingFields) {
  struct Case {
    std::string config;
    const char* fa;
    const char* error;         // the whole text, or its beginning when `decodeError`
    bool decodeError = false;  // followed by the decoding error of the HTML reply
  };
  const std::string setup = std::string(R"("twoFactor": {"mode": "setup", "key": ")") + kKey + R"("})";
  const std::string answer = std::string(R"("twoFactor": {"mode": "answer", "key": ")") + kKey + R"("})";
  // Prefixes pile up from the inside out: without a "user" column the lookup says "Not Found", the
  // write adds "xnjsr: " and Login adds "eu4vnm: ". Reading "authToken" involves no write, so
  // there only Login's own prefix appears.
  const Case cases[] = {
      {R"({"garble": ["open"]})", "", "eiw8f: ", true},
      {R"({"garble": ["user"]})", "", "9oigi: ", true},
      {R"({"garble": ["passwordFetch"]})", "", "euxcm: ", true},
      {R"({"garble": ["passwordSubmit"]})", "", "skjgfd: Next doc error: "},
      {R"({"steps": ["SetupInernalAuth2"], "garble": ["2faFetch"]})", "", "sghgfh: Next doc error: "},
      {"{\"steps\": [\"SetupInernalAuth2\"], \"garble\": [\"2faSubmit\"], " + answer + "}", kKey,
       "asggdd: Internal auth error: "},
      {"{\"steps\": [\"SetupInernalAuth2\"], \"garble\": [\"2faSubmit\"], " + setup + "}", "",
       "set2facode:JBSWY3DPEHPK3PXP"},  // the Submit's outcome is not looked at
      {R"({"steps": ["UserNoticeAcknowledgment"], "garble": ["noticeSubmit"]})", "", "asggdd: Internal auth error: "},
      {R"({"steps": ["GetDomain"], "garble": ["domainSubmit"]})", "", "3hswi: Unable to select domain: "},
      {R"({"garble": ["finish"]})", "", "sdjdho: Unable to finalize login: "},
      {R"({"dropColumns": ["authToken"]})", "", "jhwdjk: Not Found"},
      {R"({"dropColumns": ["user"]})", "", "eu4vnm: xnjsr: Not Found"},
      // A password that cannot be written is ignored; the form goes unchanged and is refused.
      {R"({"dropColumns": ["pwd"]})", "", "skjdfh: Invalid username or password supplied"},
      {"{\"steps\": [\"SetupInernalAuth2\"], \"dropColumns\": [\"authCode\"], " + setup + "}", "",
       "djdjfj: xnjsr: Not Found"},
      {"{\"steps\": [\"SetupInernalAuth2\"], \"dropColumns\": [\"authCode\"], " + answer + "}", kKey,
       "klskjd: xnjsr: Not Found"},
  };
  FakeServer server;
  ASSERT_TRUE(server.Ready());
  // Covers the settings that these cases change, including "dropColumns", so that a column removed
  // for one case is back for the next.
  const std::string defaults = R"({"steps": [], "garble": [], "dropColumns": [],
      "twoFactor": {"mode": "answer", "key": ""}})";
  for (const Case& c : cases) {
    server.Config(defaults);
    server.Config(c.config);
    auto sess = server.NewSession();
    // Keeps anything printed during the login out of the test output. The capture has to be ended
    // before the next round, because googletest allows only one capture of standard output at a
    // time.
    testing::internal::CaptureStdout();
    auto err = sess->Login("relay", "secret", "", c.fa);
    testing::internal::GetCapturedStdout();
    if (c.decodeError) {
      // Only the start is compared, as the rest is the decoder's own wording; the token checked
      // next shows that the failure came from decoding and not from the connection.
      EXPECT_TRUE(err.Text().starts_with(c.error)) << c.config << ": " << err.Text();
      EXPECT_TRUE(errs::HasToken(err, "w75lxygi4w")) << c.config << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.error) << c.config;
    }
    EXPECT_EQ(sess->Token, "") << c.config;
  }
}

// Nothing is expected to listen on this port, and the short timeout bounds the wait if the
// connection is not refused at once.
TEST(Login, UnreachableServer) {
  platform::HttpOptions options;
  options.timeout = std::chrono::milliseconds(2000);
  auto sess = NewSession(false, "127.0.0.1", "1", "", options);
  auto err = sess->Login("relay", "secret", "", "");
  EXPECT_TRUE(err.Text().starts_with("eiw8f: ")) << err.Text();
  // "eiw8f: " is exactly 7 characters long, so a longer text proves that the reason for the failed
  // exchange was passed on.
  EXPECT_GT(err.Text().size(), 7u);
}

}  // namespace
}  // namespace ks6api
