#include "platform/permissions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/tempdir.h"

#ifdef _WIN32
#include "platform/windows/private_access.h"
#endif

namespace platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Wine 8 keeps no access list: it maps what it is given to Unix permission bits and answers a list
// made from them. What the relay asks for is checked here; that Windows keeps it, only there.
bool startsWith(const std::wstring& text, const std::wstring& prefix) { return text.rfind(prefix, 0) == 0; }
#endif

std::string accessOf(const fs::path& path) {
  auto [text, err] = DescribeAccess(path);
  EXPECT_FALSE(err) << err.Text();
  return text;
}

TEST(Permissions, DirectoryIsMadePrivate) {
  testing_support::TempDir dir;
  const fs::path root = dir.path() / "mllp";
  fs::create_directories(root);
#ifdef _WIN32
  EXPECT_TRUE(startsWith(os::PrivateSddl(L"OICI"), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));
  EXPECT_EQ(os::PrivateSddl(L"OICI").find(L";BU)"), std::wstring::npos);
  EXPECT_EQ(os::PrivateSddl(L"OICI").find(L";WD)"), std::wstring::npos);
  auto [changed, err] = MakeDirectoryPrivate(root);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(changed);
  EXPECT_EQ(accessOf(root).rfind("D:", 0), 0u);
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
  EXPECT_TRUE(startsWith(os::PrivateSddl(L""), L"D:P(A;;FA;;;SY)(A;;FA;;;BA)"));
  // Wine answers a list made from the file's 0644: Everyone may read it.
  auto [changed, err] = MakeFileOwnerOnly(file);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(changed);
#endif
  auto [missing, missingErr] = MakeFileOwnerOnly(dir.path() / "absent.json");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(missingErr) << "no settings file yet is no error";
}

}  // namespace
}  // namespace platform
