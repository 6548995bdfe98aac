#include "mllp/store/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/testing/fake_disks.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string compact(const ezjson::JsonMap& m) { return ezjson::Byteify(m, false).first; }

ezjson::JsonMap J(std::string_view json) { return ezjson::DecodeStr(json).first; }

using testing_support::readFile;

void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A store over a settings file in a fresh directory (its "mllp" is created by the first load), on a
// clock the test moves by hand, through a disk whose reads of the file fail while the test says so.
class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    disk_.refuse = [this](platform::testing::DiskOp op, const fs::path& path) {
      return op == platform::testing::DiskOp::kRead && path == file_ && readFails_;
    };
  }
  std::unique_ptr<Settings> open() {
    SettingsOptions options;
    options.now = [this] { return std::chrono::steady_clock::time_point(nanoseconds(clock_.load())); };
    return NewSettings(disk_, file_, options);
  }
  void advance(nanoseconds by) { clock_ += by.count(); }
  // Reads of the file fail from now on: for a moment (descriptors short) or for good.
  void failReads(bool passing) {
    disk_.failuresPass = passing;
    readFails_ = true;
  }

  testing_support::TempDir dir_;
  fs::path file_ = dir_.path() / "mllp" / "conninfo.json";
  std::atomic<int64_t> clock_{0};
  platform::testing::FaultyDisk disk_{platform::RealDisk()};
  std::atomic<bool> readFails_{false};
};

constexpr char kAccount[] = R"({"2faKey":"K","host":"h.example","pwd":"p","user":"u"})";

constexpr char kDefaults[] =
    R"({"2faKey":"","domain":"domain name or pk goes here","host":"kestrane.example.com","mllpEndBytes":[28,13],)"
    R"("mllpReplyBytes":[28,13],"mllpStartBytes":[11],"port":"","prefix":"",)"
    R"("pwd":"user password goes here","skipAck":false,"useTls":true,"user":"user name goes here"})";

TEST_F(SettingsTest, WithoutFileAnswersDefaultsAndWritesNothing) {
  auto store = open();
  EXPECT_EQ(compact(store->GetMap()), kDefaults);
  EXPECT_TRUE(fs::is_directory(file_.parent_path()));
  EXPECT_FALSE(fs::exists(file_));
  advance(seconds(6));
  EXPECT_EQ(compact(store->GetMap()), kDefaults);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SettingsTest, SaveWritesExactlyTheMapPrettyPrinted) {
  auto store = open();
  ezjson::JsonMap m = store->GetMap();
  (*m)["note"] = "a<b";
  m->erase("host");
  ASSERT_FALSE(store->SetMap(m));
  std::string text = readFile(file_);
  EXPECT_EQ(text.rfind("{\n  \"2faKey\": \"\",\n  \"domain\"", 0), 0u) << text;
  EXPECT_NE(text.find("  \"mllpEndBytes\": [\n    28,\n    13\n  ],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"note\": \"a\\u003cb\",\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("host"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), "\n}\n");
  EXPECT_EQ(compact(J(text)), compact(m));
  EXPECT_EQ(compact(store->GetMap()), compact(m));
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

// Hand edits: numbers stay decimal text, trailing text is ignored, unknown keys survive a save.
TEST_F(SettingsTest, LoadsHandEditedFile) {
  fs::create_directories(file_.parent_path());
  writeFile(file_, R"({"mllpEndBytes":[28,13],"operatorNote":"keep me","port":8080} and then some notes)");
  auto store = open();
  ezjson::JsonMap m = store->GetMap();
  EXPECT_EQ(compact(m), R"({"mllpEndBytes":[28,13],"operatorNote":"keep me","port":8080})");
  EXPECT_EQ(*ezjson::GetInterface(m, {"port"}).first.As<ezjson::Number>(), ezjson::Number{"8080"});

  ASSERT_FALSE(ezjson::SetIface(m, ezjson::Value(false), {"logAck"}));
  ASSERT_FALSE(store->SetMap(m));
  EXPECT_EQ(compact(J(readFile(file_))),
            R"({"logAck":false,"mllpEndBytes":[28,13],"operatorNote":"keep me","port":8080})");
}

TEST_F(SettingsTest, CopiesAreTheCallersOwn) {
  auto store = open();
  ezjson::JsonMap first = store->GetMap();
  (*first)["user"] = "changed but not saved";
  EXPECT_EQ(compact(store->GetMap()), kDefaults);

  ezjson::JsonMap saved = J(R"({"skipAck":false})");
  ASSERT_FALSE(store->SetMap(saved));
  (*saved)["logAck"] = true;  // after the save: must not reach the store
  EXPECT_EQ(compact(store->GetMap()), R"({"skipAck":false})");
}

TEST_F(SettingsTest, ReloadsOnlyWhenStrictlyOlderThanFiveSeconds) {
  fs::create_directories(file_.parent_path());
  writeFile(file_, R"({"v":"first"})");
  auto store = open();
  EXPECT_EQ(compact(store->GetMap()), R"({"v":"first"})");
  writeFile(file_, R"({"v":"second"})");
  advance(seconds(5));
  EXPECT_EQ(compact(store->GetMap()), R"({"v":"first"})");
  advance(nanoseconds(1));
  EXPECT_EQ(compact(store->GetMap()), R"({"v":"second"})");

  fs::remove(file_);
  advance(seconds(6));
  EXPECT_EQ(compact(store->GetMap()), kDefaults);
}

// An operator edits the file while the relay runs; a task then saves a map it read before the
// edit. The edit stays, and so does what the task changed (its map against the one it read).
TEST_F(SettingsTest, SaveFromBeforeAnOutsideEditKeepsTheEdit) {
  struct Case {
    const char* what;
    const char* before;  // the file the store loaded; nullptr: none, the defaults
    const char* edited;  // the file after the operator's edit
    std::function<void(ezjson::JsonMap&)> change;
    const char* want;  // the file after the save; nullptr: the save is refused, the edit untouched
  };
  const Case cases[] = {
      {"key added", R"({"host":"old","user":"u","2faKey":""})", R"({"host":"new host","user":"u","2faKey":""})",
       [](ezjson::JsonMap& m) { (*m)["logAck"] = false; },
       R"({"2faKey":"","host":"new host","logAck":false,"user":"u"})"},
      {"value changed, a key removed", R"({"host":"old","user":"u","2faKey":"","pwd":"p1","note":"x"})",
       R"({"host":"new host","user":"u","2faKey":"","pwd":"p1","note":"x","added":1})",
       [](ezjson::JsonMap& m) {
         (*m)["pwd"] = "p2";
         m->erase("note");
       },
       R"({"2faKey":"","added":1,"host":"new host","pwd":"p2","user":"u"})"},
      {"file made while the defaults were used", nullptr, R"({"host":"127.0.0.1","user":"u","2faKey":""})",
       [](ezjson::JsonMap& m) { (*m)["logAck"] = false; }, R"({"2faKey":"","host":"127.0.0.1","logAck":false,"user":"u"})"},
      {"edit still being written", R"({"host":"old","user":"u","2faKey":""})", R"({"host":"new ho)",
       [](ezjson::JsonMap& m) { (*m)["logAck"] = false; }, nullptr},
  };
  for (const Case& c : cases) {
    fs::remove_all(file_.parent_path());
    fs::create_directories(file_.parent_path());
    if (c.before) {
      writeFile(file_, c.before);
    }
    auto store = open();
    ezjson::JsonMap m = store->GetMap();
    writeFile(file_, c.edited);
    c.change(m);
    testing_support::LogCapture log;
    errs::Error err = store->SetMap(m);
    if (c.want) {
      EXPECT_FALSE(err) << c.what << ": " << err.Text();
      EXPECT_EQ(compact(J(readFile(file_))), c.want) << c.what;
      EXPECT_EQ(compact(store->GetMap()), c.want) << c.what;
      EXPECT_EQ(log.With("stgedt").size(), 1u) << c.what << log.All();
    } else {
      EXPECT_TRUE(err) << c.what;
      EXPECT_EQ(readFile(file_), c.edited) << c.what;
      EXPECT_EQ(log.With("stgrdf").size(), 1u) << c.what << log.All();
    }
  }
}

// A save takes the caller's changes against the map it read, whatever the store loaded or saved
// since: an operator's edit picked up by another reader's reload, or another task's save.
TEST_F(SettingsTest, SaveAppliesOnlyWhatItsMapChangedSinceItWasRead) {
  constexpr char kStart[] = R"({"2faKey":"","host":"old","pwd":"p1","user":"u"})";
  struct Case {
    const char* what;
    // Reads the map it returns, then does what others do before that map is saved.
    std::function<ezjson::JsonMap(Settings&)> meanwhile;
    const char* want;  // the file after the saved map got "logAck": false
  };
  auto readThenEdit = [this](Settings& store) {
    ezjson::JsonMap m = store.GetMap();
    writeFile(file_, R"({"2faKey":"","host":"new host","pwd":"p1","user":"u"})");
    advance(seconds(6));
    EXPECT_EQ(ezjson::GetString(store.GetMap(), {"host"}).first, "new host") << "another reader's reload";
    return m;
  };
  const Case cases[] = {
      {"operator's edit reloaded by another reader", readThenEdit,
       R"({"2faKey":"","host":"new host","logAck":false,"pwd":"p1","user":"u"})"},
      {"another task's save in between",
       [](Settings& store) {
         ezjson::JsonMap m = store.GetMap();
         ezjson::JsonMap other = store.GetMap();
         (*other)["pwd"] = "p2";
         EXPECT_FALSE(store.SetMap(other));
         return m;
       },
       R"({"2faKey":"","host":"old","logAck":false,"pwd":"p2","user":"u"})"},
      {"the same map saved twice, an edit of a key it changed in between",
       [this](Settings& store) {
         ezjson::JsonMap m = store.GetMap();
         (*m)["host"] = "mine";
         EXPECT_FALSE(store.SetMap(m));
         writeFile(file_, R"({"2faKey":"","host":"operator's","pwd":"p1","user":"u"})");
         advance(seconds(6));
         store.GetMap();
         return m;
       },
       R"({"2faKey":"","host":"operator's","logAck":false,"pwd":"p1","user":"u"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(file_.parent_path());
    writeFile(file_, kStart);
    auto store = open();
    ezjson::JsonMap m = c.meanwhile(*store);
    (*m)["logAck"] = false;
    ASSERT_FALSE(store->SetMap(m));
    EXPECT_EQ(compact(J(readFile(file_))), c.want);
    EXPECT_EQ(compact(store->GetMap()), c.want);
  }
}

// The account is never removed by a save: a map lacking "user", "host" or "2faKey" while the file
// holds it is refused, whether it was read and the key removed, or made without the key.
TEST_F(SettingsTest, ASaveWithoutAnAccountKeyIsRefused) {
  struct Case {
    const char* key;
    bool fromRead;  // the map was read from the store, else made by the caller
  };
  const Case cases[] = {{"user", true},  {"host", true},  {"2faKey", true},
                        {"user", false}, {"host", false}, {"2faKey", false}};
  fs::create_directories(file_.parent_path());
  writeFile(file_, kAccount);
  auto store = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.fromRead ? ", read" : ", made"));
    ezjson::JsonMap m = c.fromRead ? store->GetMap() : J(kAccount);
    m->erase(c.key);
    (*m)["logAck"] = false;
    testing_support::LogCapture log;
    errs::Error err = store->SetMap(m);
    EXPECT_NE(err.Text().find(std::string("\"") + c.key + "\""), std::string::npos) << err.Text();
    EXPECT_EQ(readFile(file_), kAccount);
    EXPECT_EQ(compact(store->GetMap()), kAccount);
    EXPECT_EQ(log.With("lkjgne").size(), 1u) << log.All();
  }
}

// Every connection adds a missing key to the settings it read; only the first save writes.
TEST_F(SettingsTest, ASaveOfWhatTheFileHoldsWritesNothing) {
  fs::create_directories(file_.parent_path());
  writeFile(file_, R"({"host":"h","user":"u","2faKey":""})");
  platform::testing::FaultyDisk disk(platform::RealDisk());
  int writes = 0;
  disk.after = [&](platform::testing::DiskOp op, const fs::path&) { writes += op == platform::testing::DiskOp::kWrite; };
  auto store = NewSettings(disk, file_);
  ezjson::JsonMap first = store->GetMap();
  ezjson::JsonMap second = store->GetMap();
  (*first)["logAck"] = false;
  (*second)["logAck"] = false;
  ASSERT_FALSE(store->SetMap(first));
  ASSERT_FALSE(store->SetMap(second));
  EXPECT_EQ(writes, 1);

  fs::remove(file_);  // gone: the next save writes it anew
  ASSERT_FALSE(store->SetMap(second));
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(compact(J(readFile(file_))), R"({"2faKey":"","host":"h","logAck":false,"user":"u"})");
}

TEST_F(SettingsTest, FailedSaveIsReportedAndKeepsTheOldFile) {
  fs::create_directories(file_.parent_path());
  writeFile(file_, R"({"v":"on disk"})");
  fs::create_directory(file_.string() + ".tmp");  // the temporary file cannot be made
  auto store = open();
  ASSERT_EQ(compact(store->GetMap()), R"({"v":"on disk"})");

  errs::Error err = store->SetMap(J(R"({"v":"in memory"})"));
  EXPECT_TRUE(err);
  EXPECT_NE(err.Text().find("conninfo.json.tmp"), std::string::npos) << err.Text();
  EXPECT_EQ(readFile(file_), R"({"v":"on disk"})");
  EXPECT_EQ(compact(store->GetMap()), R"({"v":"in memory"})");
  advance(seconds(6));
  EXPECT_EQ(compact(store->GetMap()), R"({"v":"on disk"})");
}

TEST_F(SettingsTest, UnencodableMapIsRefusedAndChangesNothing) {
  auto store = open();
  ezjson::JsonMap bad = J(R"({"a":1})");
  (*bad)["d"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(errs::HasToken(store->SetMap(bad), "c2byil"));
  EXPECT_EQ(compact(store->GetMap()), kDefaults);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(SettingsTest, AsyncFormsAnswerOnTheStoresThread) {
  auto store = open();
  std::promise<std::thread::id> saver;
  ezjson::JsonMap m = J(R"({"k":"saved"})");
  store->AsyncSetMap(m, [&](errs::Error err) {
    EXPECT_FALSE(err);
    saver.set_value(std::this_thread::get_id());
  });
  (*m)["k"] = "changed after the call";
  std::promise<std::pair<std::thread::id, std::string>> reader;
  store->AsyncGetMap([&](ezjson::JsonMap got) { reader.set_value({std::this_thread::get_id(), compact(got)}); });

  std::thread::id saveThread = saver.get_future().get();
  auto [readThread, seen] = reader.get_future().get();
  EXPECT_NE(saveThread, std::this_thread::get_id());
  EXPECT_EQ(readThread, saveThread);
  EXPECT_EQ(seen, R"({"k":"saved"})");
}

// Descriptors or memory short for a moment: the last good settings stay, the next read retries,
// and the failure is logged once.
TEST_F(SettingsTest, PassingReloadFailureKeepsTheLastGoodSettings) {
  fs::create_directories(file_.parent_path());
  writeFile(file_, R"({"v":"good"})");
  testing_support::LogCapture log;
  auto store = open();
  ASSERT_EQ(compact(store->GetMap()), R"({"v":"good"})");
  writeFile(file_, R"({"v":"edited"})");
  failReads(true);
  advance(seconds(6));
  EXPECT_EQ(compact(store->GetMap()), R"({"v":"good"})");
  EXPECT_EQ(compact(store->GetMap()), R"({"v":"good"})");
  EXPECT_EQ(log.With("rlnmxo").size(), 1u);
  readFails_ = false;
  EXPECT_EQ(compact(store->GetMap()), R"({"v":"edited"})");
}

// A reload that throws inside the store: the readers still get the whole last map, so the reader's
// save path (read, add a flag, save) keeps the account; a map without it is refused.
TEST_F(SettingsTest, FailureInsideTheStoreAnswersTheLastGoodMap) {
  fs::create_directories(file_.parent_path());
  writeFile(file_, kAccount);
  std::atomic<bool> failClock{false};
  SettingsOptions options;
  options.now = [&] {
    if (failClock.exchange(false)) {
      throw std::runtime_error("clock failed");
    }
    return std::chrono::steady_clock::time_point(nanoseconds(clock_.load()));
  };
  auto store = NewSettings(disk_, file_, options);
  ASSERT_EQ(compact(store->GetMap()), kAccount);

  failClock = true;
  ezjson::JsonMap m = store->GetMap();
  EXPECT_EQ(compact(m), kAccount);
  (*m)["skipAck"] = false;
  ASSERT_FALSE(store->SetMap(m));
  EXPECT_NE(readFile(file_).find("\"2faKey\": \"K\""), std::string::npos) << readFile(file_);

  std::string before = readFile(file_);
  errs::Error refused = store->SetMap(J(R"({"mllpEndBytes":[28,13]})"));
  EXPECT_NE(refused.Text().find("\"user\""), std::string::npos) << refused.Text();
  EXPECT_EQ(readFile(file_), before);
  EXPECT_EQ(compact(store->GetMap()), compact(m));
}

// Each step of a save failing in turn: the save answers the step's failure; before the rename the
// old file stays whole and no temporary file is left.
TEST_F(SettingsTest, FailingDiskAtEachStepOfASave) {
  using platform::testing::DiskOp;
  struct Case {
    DiskOp op;
    bool newContent;  // the rename happened before the failure
  } cases[] = {
      {DiskOp::kMakeDirectory, false}, {DiskOp::kWrite, false},         {DiskOp::kFlushFiles, false},
      {DiskOp::kRename, false},        {DiskOp::kFlushDirectory, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::testing::DiskOpName(c.op));
    testing_support::TempDir dir;
    fs::path file = dir.path() / "mllp" / "conninfo.json";
    fs::create_directories(file.parent_path());
    writeFile(file, kAccount);
    platform::testing::FaultyDisk disk(platform::RealDisk());
    auto store = NewSettings(disk, file);
    ezjson::JsonMap m = store->GetMap();
    (*m)["skipAck"] = true;
    disk.FailNth(c.op, 1);
    errs::Error err = store->SetMap(m);
    EXPECT_NE(err.Text().find(std::string("injected ") + platform::testing::DiskOpName(c.op)), std::string::npos)
        << err.Text();
    EXPECT_EQ(readFile(file).find("skipAck") != std::string::npos, c.newContent) << readFile(file);
    EXPECT_NE(readFile(file).find("2faKey"), std::string::npos);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  }
}

class SettingsDeathTest : public SettingsTest {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SettingsDeathTest, UnreadableFileEndsTheProcess) {
  struct Case {
    const char* name;
    const char* content;
    const char* message;
  };
  const Case cases[] = {
      {"not JSON", "port=2575", "Invalid value.*w75lxygi4w"},
      {"not an object", "[1,2]", "not an object - w75lxygi4w"},
      {"empty", "", "empty.*w75lxygi4w"},
  };
  fs::create_directories(file_.parent_path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file_, c.content);
    EXPECT_EXIT(open()->GetMap(), ::testing::ExitedWithCode(2), c.message);
  }
}

// Reloads after start also stop the process when the file has gone bad.
TEST_F(SettingsDeathTest, BadFileAtReloadEndsTheProcess) {
  auto run = [this] {
    auto store = open();
    store->GetMap();
    writeFile(file_, "{");
    advance(seconds(6));
    store->GetMap();
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(2), "w75lxygi4w");
}

// A lasting read failure ends the process at a reload too, and so does a passing one before any
// settings were loaded: there is nothing to keep.
TEST_F(SettingsDeathTest, LastingOrFirstReadFailureEndsTheProcess) {
  fs::create_directories(file_.parent_path());
  writeFile(file_, R"({"v":"good"})");
  auto atReload = [this] {
    auto store = open();
    store->GetMap();
    failReads(false);
    advance(seconds(6));
    store->GetMap();
  };
  EXPECT_EXIT(atReload(), ::testing::ExitedWithCode(2), "injected read failure: .*conninfo.json");
  failReads(true);
  EXPECT_EXIT(open()->GetMap(), ::testing::ExitedWithCode(2), "injected read failure: .*conninfo.json");
}
#ifndef _WIN32
// A path that exists but cannot be inspected counts as present: it is never replaced by defaults.
TEST_F(SettingsDeathTest, UninspectablePathEndsTheProcess) {
  fs::create_directories(file_.parent_path());
  fs::create_symlink(file_, file_);  // a loop: stat fails, but something is there
  EXPECT_EXIT(open()->GetMap(), ::testing::ExitedWithCode(2), "open .*conninfo.json: ");
}
#endif

}  // namespace
}  // namespace mllp
