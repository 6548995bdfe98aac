#include "platform/permissions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/tempdir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Wine stores the access lists it is given and answers them back, though it enforces none of them.
constexpr char kPrivateDirectory[] = "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr char kPrivateFile[] = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
#endif

std::string accessOf(const fs::path& path) {
  auto [text, err] = DescribeAccess(path);
  EXPECT_FALSE(err) << err.Text();
  return text;
}

TEST(Permissions, DirectoryIsMadePrivateOnceAndForAll) {
  testing_support::TempDir dir;
  const fs::path root = dir.path() / "mllp";
  fs::create_directories(root);
#ifdef _WIN32
  auto [changed, err] = MakeDirectoryPrivate(root);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(changed);
  const std::string got = accessOf(root);
  EXPECT_TRUE(startsWith(got, kPrivateDirectory)) << got;
  // Only the running account may follow (a console run that is not SYSTEM), nobody else.
  EXPECT_EQ(got.find("BU"), std::string::npos) << got;
  EXPECT_EQ(got.find("WD"), std::string::npos) << got;
  auto [again, againErr] = MakeDirectoryPrivate(root);
  EXPECT_FALSE(againErr) << againErr.Text();
  EXPECT_FALSE(again) << "an already protected list is left as it is";
  EXPECT_TRUE(MakeDirectoryPrivate(dir.path() / "missing").second) << "a missing directory is an error";
#else
  fs::permissions(root, fs::perms(0750));
  auto [changed, err] = MakeDirectoryPrivate(root);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(changed) << "the package and the unit's umask see to it here";
  EXPECT_EQ(accessOf(root), "0750");
#endif
}

TEST(Permissions, SettingsFileReadableByOthersBecomesOwnerOnly) {
  testing_support::TempDir dir;
  const fs::path file = dir.path() / "conninfo.json";
  std::ofstream(file) << "{}";
#ifndef _WIN32
  struct Case {
    fs::perms before;
    bool wantChanged;
    const char* want;
  } cases[] = {
      {fs::perms(0644), true, "0600"},
      {fs::perms(0640), true, "0600"},
      {fs::perms(0604), true, "0600"},
      {fs::perms(0600), false, "0600"},
      {fs::perms(0400), false, "0400"},
  };
  for (const Case& c : cases) {
    fs::permissions(file, c.before);
    auto [changed, err] = MakeFileOwnerOnly(file);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(changed, c.wantChanged) << accessOf(file);
    EXPECT_EQ(accessOf(file), c.want);
  }
#else
  // A new file's list is whatever the system gives it; afterwards it is the private one.
  auto [changed, err] = MakeFileOwnerOnly(file);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(startsWith(accessOf(file), kPrivateFile)) << accessOf(file) << " changed " << changed;
  auto [again, againErr] = MakeFileOwnerOnly(file);
  EXPECT_FALSE(againErr) << againErr.Text();
  EXPECT_FALSE(again) << "a private file is left as it is";
#endif
  auto [missing, missingErr] = MakeFileOwnerOnly(dir.path() / "absent.json");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(missingErr) << "no settings file yet is no error";
}

}  // namespace
}  // namespace platform
