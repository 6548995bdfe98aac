#include "platform/svcmgr.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

#ifdef _WIN32
// The recovery actions through the real service manager, with the access the handles ask for:
// what the service sets at its start when an installer left none is what the manager answers back. A demand-start service of its own name,
// deleted again, so nothing starts it.
TEST(ServiceManager, FailureActionsReadBackAsSet) {
  using std::chrono::seconds;
  auto [manager, err] = ConnectServiceManager(ManagerAccess::kCreate);
  ASSERT_FALSE(err) << err.Text();
  ServiceConfig config;
  config.name = "ks_hl7socket_recovery_probe";
  config.displayName = "ks_hl7socket recovery probe";
  config.binaryPath = "C:\\windows\\system32\\notepad.exe";
  config.startType = 3;  // on demand
  auto [service, createErr] = manager->Create(config);
  ASSERT_FALSE(createErr) << createErr.Text();
  const FailureActions want{{seconds(5), seconds(30), seconds(60)}, seconds(86400)};
  EXPECT_FALSE(service->SetFailureActions(want));
  auto [after, afterErr] = service->QueryFailureActions();
  // Wine 8 sets failure actions but cannot read them (QueryServiceConfig2 answers "Invalid level"):
  // the service then says at its start that it could not check them.
  if (!afterErr) {
    EXPECT_EQ(after.restartAfter, want.restartAfter);
    EXPECT_EQ(after.resetAfter, want.resetAfter);
  }
  EXPECT_FALSE(service->Delete());
}
#else
TEST(ServiceManager, ControlledBySystemdHere) {
  auto [manager, err] = ConnectServiceManager(ManagerAccess::kOpen);
  EXPECT_EQ(manager, nullptr);
  EXPECT_EQ(err.Text(), ServiceControlSupported().Text());
}
#endif

}  // namespace
}  // namespace platform
