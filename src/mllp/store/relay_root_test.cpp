#include "mllp/store/relay_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> textsOf(const std::vector<AccessNote>& notes) {
  std::vector<std::string> texts;
  for (const AccessNote& note : notes) {
    EXPECT_FALSE(note.failed) << note.text;
    texts.push_back(note.text.substr(0, 6));
  }
  return texts;
}

// A root found with a hand-written settings file that anyone may read: both are made private once,
// each with its line; the next start finds nothing to do.
TEST(KeepRelayFilesPrivate, FirstStartTightensAndTellsThenNothing) {
  testing_support::TempDir dir;
  const fs::path root = dir.path() / "mllp";
  fs::create_directories(root);
  std::ofstream(root / "conninfo.json") << "{}";
  fs::permissions(root / "conninfo.json", fs::perms(0644));
#ifdef _WIN32
  // Wine keeps no access list (it answers one made from the Unix permission bits), so each start
  // finds both open again there; Windows keeps the root's protected list, and the settings file
  // below it takes it on.
  const std::vector<std::string> notes = textsOf(KeepRelayFilesPrivate(platform::RealDisk(), root));
  EXPECT_NE(std::find(notes.begin(), notes.end(), "rtprv2"), notes.end());
#else
  EXPECT_EQ(textsOf(KeepRelayFilesPrivate(platform::RealDisk(), root)), std::vector<std::string>{"cfprv2"});  // the root is the package's
  EXPECT_EQ(textsOf(KeepRelayFilesPrivate(platform::RealDisk(), root)), std::vector<std::string>{});
#endif
}

TEST(KeepRelayFilesPrivate, MissingRootIsMadeAndAMissingSettingsFileIsNoMatter) {
  testing_support::TempDir dir;
  const fs::path root = dir.path() / "base" / "mllp";
  (void)KeepRelayFilesPrivate(platform::RealDisk(), root);
  EXPECT_TRUE(fs::is_directory(root));
}

}  // namespace
}  // namespace mllp
