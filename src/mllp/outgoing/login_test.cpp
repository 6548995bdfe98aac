#include "mllp/outgoing/login.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mllp/outgoing/testing/upload_env.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready()) << "fake server did not start";
    // Written before the store starts, whose first load must not meet a half-written file.
    writeSettings(file_, accountSettings(server_.Port()));
    store_ = NewSettings(platform::RealDisk(), file_, {.reloadAfter = std::chrono::seconds(-1)});
    store_->GetMap();  // the first load, on the store's task, is over before a test rewrites the file
  }

  // Writes the account settings, changed by `edit`, and logs in from them.
  errs::Result<std::unique_ptr<ks6api::Session>> loginWith(const std::function<void(ezjson::JsonMap&)>& edit) {
    ezjson::JsonMap m = accountSettings(server_.Port());
    edit(m);
    writeSettings(file_, m);
    return Login(*store_);
  }

  ks6api_testing::FakeServer server_;
  testing_support::TempDir dir_;
  const fs::path file_ = dir_.path() / "conninfo.json";
  // Reloads at every read, so each test's file is what the login sees.
  std::unique_ptr<Settings> store_;
};

TEST_F(LoginTest, LogsInWithTheAccountOfTheSettings) {
  auto [sess, err] = loginWith([](ezjson::JsonMap&) {});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_NE(sess, nullptr);
  EXPECT_EQ(sess->Token, "redacted");
  EXPECT_EQ(sess->Port, server_.Port());
}

TEST_F(LoginTest, UnusableSettingsFailWithTheirTagAndSendNothing) {
  auto set = [](const char* key, ezjson::Value v) {
    return [key, v](ezjson::JsonMap& m) { (void)ezjson::SetIface(m, v, {key}); };
  };
  auto drop = [](const char* key) { return [key](ezjson::JsonMap& m) { m->erase(key); }; };
  const struct {
    std::function<void(ezjson::JsonMap&)> edit;
    const char* wantPrefix;
  } cases[] = {
      {set("user", "user name goes here"), "jevxmd: Setup config file"},
      {drop("user"), "fjgfj: "},
      {set("user", true), "fjgfj: "},
      {drop("pwd"), "hgdkl: "},
      {drop("domain"), "ggdhs: "},
      {drop("host"), "jdjjfk: "},
      {set("port", ezjson::Number{"8080"}), "hjheh: "},
      {drop("prefix"), "jdjbvc: "},
      {set("useTls", "true"), "djrhq: "},
      {drop("2faKey"), "fdgut: "},
  };
  for (const auto& c : cases) {
    auto [sess, err] = loginWith(c.edit);
    EXPECT_EQ(err.Text().rfind(c.wantPrefix, 0), 0u) << err.Text();
    EXPECT_EQ(sess, nullptr);
  }
  EXPECT_TRUE(server_.DocIds().empty());
}

TEST_F(LoginTest, RefusedLoginIsTagged) {
  auto [sess, err] = loginWith([](ezjson::JsonMap& m) { (void)ezjson::SetString(m, "wrong", {"pwd"}); });
  EXPECT_EQ(err.Text().rfind("gebdms: ", 0), 0u) << err.Text();
  EXPECT_EQ(sess, nullptr);
}

// "pwd" is "secret" and "pwdNext" is "next": which one the server takes decides what is saved.
TEST_F(LoginTest, ARefusedPasswordTriesTheOneWaitingInPwdNext) {
  const struct {
    const char* serverHas;
    const char* wantErrPrefix;  // "": logged in
    const char* wantPwd;
    bool wantNextKept;
  } cases[] = {
      {"secret", "", "secret", true},  // the change is still to be made
      {"next", "", "next", false},     // the server took the change before its save
      {"other", "gebdms: skjdfh: ", "secret", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverHas);
    server_.Config(std::string(R"({"users": {"relay": ")") + c.serverHas + R"("}})");
    auto [sess, err] = loginWith([](ezjson::JsonMap& m) { (void)ezjson::SetString(m, "next", {"pwdNext"}); });
    EXPECT_EQ(err.Text().rfind(c.wantErrPrefix, 0), 0u) << err.Text();
    EXPECT_EQ(sess != nullptr, std::string(c.wantErrPrefix).empty());
    auto stored = ezjson::DecodeStr(readFile(file_)).first;
    EXPECT_EQ(ezjson::GetString(stored, {"pwd"}).first, c.wantPwd);
    EXPECT_EQ(!ezjson::GetString(stored, {"pwdNext"}).second, c.wantNextKept);
  }
}

TEST_F(LoginTest, AnIssuedSecondFactorKeyIsStoredUnloggedAndUsedNextTime) {
  const std::string issued = "JBSWY3DPEHPK3PXP";
  server_.Config(R"({"steps": ["SetupInernalAuth2"], "twoFactor": {"mode": "setup", "key": ")" + issued + R"("}})");
  testing_support::LogCapture log;
  auto [none, err] = loginWith([](ezjson::JsonMap&) {});
  EXPECT_EQ(err.Text(), "cvvjur: 2FA code received");
  EXPECT_EQ(none, nullptr);
  auto stored = ezjson::DecodeStr(readFile(file_)).first;
  EXPECT_EQ(ezjson::GetString(stored, {"2faKey"}).first, issued);
  EXPECT_FALSE(ezjson::GetBool(stored, {"skipAck"}).second) << "the other settings survive";
  EXPECT_EQ(log.All().find(issued), std::string::npos) << log.All();

  auto [sess, again] = Login(*store_);
  EXPECT_FALSE(again) << again.Text();
  EXPECT_NE(sess, nullptr);
}

}  // namespace
}  // namespace mllp
