/*
 * Runs the password change and the logout against a fake server, and judges them by the state that
 * server recorded as well as by the returned error. LoggedIn supplies the session where a login is
 * needed. The two tests of a failing exchange instead build a session aimed at port 1 of the local
 * host and skip the login.
 */
#include <gtest/gtest.h>

#include "ks6api/session.h"
#include "ks6api/testing/fake_server.h"
#include "testing/log_capture.h"

namespace ks6api {
namespace {

using ks6api_testing::FakeServer;

std::unique_ptr<Session> LoggedIn(FakeServer& server) {
  auto sess = server.NewSession();
  auto err = sess->Login("relay", "secret", "", "");
  EXPECT_FALSE(err) << err.Text();
  return sess;
}

TEST(ChangeUserPassword, ServerTakesTheNewPassword) {
  FakeServer server;
  ASSERT_TRUE(server.Ready());
  auto sess = LoggedIn(server);
  auto err = sess->ChangeUserPassword("secret", "n3w-Pass", "someone else");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ezjson::GetString(server.State(), {"users", "relay"}).first, "n3w-Pass");
  // The user name argument is not sent.
  auto requests = ezjson::GetArrayOfMaps(server.State(), {"requests"}).first;
  // The whole request is turned back into text and searched, so the name would be found in
  // whichever field it travelled.
  auto body = ezjson::Byteify(requests.back(), false).first;
  EXPECT_EQ(body.find("someone else"), std::string::npos);
  EXPECT_EQ(ezjson::GetString(requests.back(), {"docId"}).first, "ADM_PA_Change_Password");
}

TEST(ChangeUserPassword, FormWithoutRepeatColumnIsStillSent) {
  // With no repeatPassword column in the form, the third field has nowhere to go; the change must
  // succeed all the same.
  FakeServer server(R"({"pwdColumns": ["CurrentPassword", "NewPassword"]})");
  ASSERT_TRUE(server.Ready());
  auto sess = LoggedIn(server);
  EXPECT_FALSE(sess->ChangeUserPassword("secret", "other", ""));
  EXPECT_EQ(ezjson::GetString(server.State(), {"users", "relay"}).first, "other");
}

TEST(ChangeUserPassword, Failures) {
  struct Case {
    const char* config;
    const char* oldPassword;
    const char* error;
  };
  // The rows share one server whose knobs persist, so each sets "refuse" anew: the second row
  // needs the first one's pwdGetEmpty refusal gone, and the third clears both to reach the check
  // of the old password. A null reason leaves nothing after the prefix.
  const Case cases[] = {
      {R"({"refuse": {"pwdGetEmpty": "busy"}})", "secret",
       "yeoid: Unable to get ADM_PA_Change_My_Password_Get_Empty: busy"},
      {R"({"refuse": {"pwdChange": null}})", "secret", "ksue8o: ADM_PA_Change_Password failed "},
      {R"({"refuse": {}})", "not-it", "ksue8o: ADM_PA_Change_Password failed current password is wrong"},
  };
  FakeServer server;
  ASSERT_TRUE(server.Ready());
  auto sess = LoggedIn(server);
  for (const Case& c : cases) {
    server.Config(c.config);
    EXPECT_EQ(sess->ChangeUserPassword(c.oldPassword, "n", "").Text(), c.error) << c.config;
  }
  // "n" here would mean that one of the failed changes had taken effect.
  EXPECT_EQ(ezjson::GetString(server.State(), {"users", "relay"}).first, "secret");
}

TEST(ChangeUserPassword, ExchangeFailure) {
  platform::HttpOptions options;
  options.timeout = std::chrono::milliseconds(2000);
  auto err = NewSession(false, "127.0.0.1", "1", "", options)->ChangeUserPassword("a", "b", "");
  // This prefix belongs to the fetch of the empty form, so the failure came before either password
  // was put into a request.
  EXPECT_TRUE(err.Text().starts_with("kfjuhe: ")) << err.Text();
}

TEST(Logout, EndsTheServerSession) {
  FakeServer server;
  ASSERT_TRUE(server.Ready());
  auto sess = LoggedIn(server);
  sess->Logout();
  auto sessions = ezjson::GetMap(server.State(), {"sessions"}).first;
  // Must stop the test on a mismatch, since begin() is dereferenced next.
  ASSERT_EQ(sessions->size(), 1u);
  const auto* only = sessions->begin()->second.As<ezjson::JsonMap>();
  ASSERT_NE(only, nullptr);
  EXPECT_TRUE(ezjson::GetBool(*only, {"loggedOut"}).first);
  EXPECT_EQ(server.DocIds().back(), "SS_Disconnect");
}

TEST(Logout, UnreachableServerIsSilent) {
  testing_support::LogCapture log;
  platform::HttpOptions options;
  options.timeout = std::chrono::milliseconds(2000);
  testing::internal::CaptureStdout();
  // Logout returns nothing, so a failure could only show up in the output or the log; both are
  // checked.
  NewSession(false, "127.0.0.1", "1", "", options)->Logout();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(log.Texts().empty());
}

}  // namespace
}  // namespace ks6api
