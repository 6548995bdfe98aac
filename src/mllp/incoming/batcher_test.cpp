#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mllp/incoming/batch_writer.h"
#include "testing/files.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;
using testing_support::readFile;

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "x";
}

// Every entry under `dir`, relative to it, in name order.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(entry.path(), dir).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BatchWriter, EmptyDirectoryStartsAtBatchOneWithExactContent) {
  testing_support::TempDir dir;
  BatchWriter writer(dir.path());
  std::string text = "MSH|^~\\&|A\rPID|1\n";
  EXPECT_EQ(writer.WriteGroup({text, "MSH|2\n"}), (std::vector<std::string>{"Okay", "Okay"}));
  EXPECT_EQ(tree(dir.path()),
            (std::vector<std::string>{"files", "files/batch000000001", "files/batch000000001/msg000000001",
                                      "files/batch000000001/msg000000002"}));
  EXPECT_EQ(readFile(dir.path() / "files/batch000000001/msg000000001"), text);
}

TEST(BatchWriter, RestartContinuesAfterTheNewestMessageAndRollsOverAfter1000) {
  struct Case {
    const char* newest;
    std::vector<std::string> expected;
  } cases[] = {
      {"msg000000998", {"batch000000003/msg000000999", "batch000000003/msg000001000", "batch000000004/msg000000001"}},
      {"msg000001000", {"batch000000003/msg000001001", "batch000000004/msg000000001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newest);
    testing_support::TempDir dir;
    fs::path files = dir.path() / "files";
    touch(files / "batch000000002" / "msg000000005");
    touch(files / "batch000000003" / c.newest);
    touch(files / "batch000000003" / "tmpmsg000001500");
    BatchWriter writer(dir.path());
    std::vector<std::string> msgs(c.expected.size(), "MSH|x\n");
    EXPECT_EQ(writer.WriteGroup(msgs), std::vector<std::string>(msgs.size(), "Okay"));
    for (const std::string& name : c.expected) {
      EXPECT_EQ(readFile(files / name), "MSH|x\n") << name;
    }
  }
}

TEST(BatchWriter, ThousandAndOneMessagesFillOneBatch) {
  testing_support::TempDir dir;
  BatchWriter writer(dir.path());
  std::vector<std::string> answers = writer.WriteGroup(std::vector<std::string>(1001, "MSH|x\n"));
  EXPECT_EQ(answers, std::vector<std::string>(1001, "Okay"));
  fs::path files = dir.path() / "files";
  EXPECT_TRUE(fs::exists(files / "batch000000001" / "msg000001000"));
  EXPECT_EQ(tree(files / "batch000000002"), std::vector<std::string>{"msg000000001"});
}

TEST(BatchWriter, EmptiedNewestBatchStartsAgainAtOne) {
  testing_support::TempDir dir;
  fs::create_directories(dir.path() / "files" / "batch000000005");
  BatchWriter writer(dir.path());
  writer.WriteGroup({"MSH|x\n"});
  EXPECT_TRUE(fs::exists(dir.path() / "files" / "batch000000005" / "msg000000001"));
}

TEST(BatchWriter, FailuresAnswerTheirTagAndLeaveNoTemporaryFile) {
  testing_support::TempDir dir;
  touch(dir.path() / "files");  // a file where the batches belong
  BatchWriter writer(dir.path());
  std::vector<std::string> answers = writer.WriteGroup({"MSH|x\n"});
  EXPECT_EQ(answers[0].rfind("ksajfh: ", 0), 0u) << answers[0];

  fs::remove(dir.path() / "files");
  EXPECT_EQ(writer.WriteGroup({"MSH|1\n"}), std::vector<std::string>{"Okay"});
  // The batch directory turns into a file: the write fails, its number is used up.
  fs::path batch = dir.path() / "files" / "batch000000001";
  fs::remove_all(batch);
  touch(batch);
  answers = writer.WriteGroup({"MSH|2\n"});
  EXPECT_EQ(answers[0].rfind("sreygx: ", 0), 0u) << answers[0];
  fs::remove(batch);
  fs::create_directories(batch);
  EXPECT_EQ(writer.WriteGroup({"MSH|3\n"}), std::vector<std::string>{"Okay"});
  EXPECT_EQ(tree(batch), std::vector<std::string>{"msg000000003"});
}

}  // namespace
}  // namespace mllp
