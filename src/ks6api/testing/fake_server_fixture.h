// Test support: a test fixture with a fake central server of its own (fake_server.h), and sessions
// logged in to it with the account the server knows.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cloud/errs/errors.h"
#include "ks6api/session.h"
#include "ks6api/testing/fake_server.h"

namespace ks6api_testing {

class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Ready()) << "fake server did not start"; }

  // A new session, logged in; a refused login fails the test.
  std::unique_ptr<ks6api::Session> loggedIn() {
    auto sess = server_.NewSession();
    errs::Error err = sess->Login("relay", "secret", "", "");
    EXPECT_FALSE(err) << err.Text();
    return sess;
  }

  FakeServer server_;
};

}  // namespace ks6api_testing
