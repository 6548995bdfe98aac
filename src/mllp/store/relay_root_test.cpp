#include "mllp/store/relay_root.h"

#include <gtest/gtest.h>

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
  const std::vector<std::string> first = {"rtprv2"};  // the root's list reaches the settings file below it
#else
  const std::vector<std::string> first = {"cfprv2"};  // the package made the root 0750 already
#endif
  EXPECT_EQ(textsOf(KeepRelayFilesPrivate(root)), first);
  EXPECT_EQ(textsOf(KeepRelayFilesPrivate(root)), std::vector<std::string>{});
}

TEST(KeepRelayFilesPrivate, MissingRootIsMadeAndAMissingSettingsFileIsNoMatter) {
  testing_support::TempDir dir;
  const fs::path root = dir.path() / "base" / "mllp";
  (void)KeepRelayFilesPrivate(root);
  EXPECT_TRUE(fs::is_directory(root));
}

}  // namespace
}  // namespace mllp
