/*
 * Checks how a file is named, split into chunks and sent to the server. The plain tests call the
 * helpers directly and look inside the JSON documents they build. The UploadTest ones send whole
 * contents through a logged-in session to a FakeServer, then compare what the server recorded,
 * found by upload token, with what went in. The failure tests rest on one order: the announcement
 * goes first and the chunks follow by number, so the recorded requests show where an upload
 * stopped.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>

#include "ks6api/file.h"
#include "ks6api/filedocs.h"
#include "ks6api/ksdoc.h"
#include "ks6api/session.h"
#include "ks6api/testing/fake_server.h"
#include "testing/log_capture.h"

namespace ks6api {
namespace {

using ks6api_testing::FakeServer;
using testing_support::LogCapture;

// Makes n repeatable pseudo-random bytes with a 32-bit xorshift, keeping the low byte of each
// state. The seed is fixed, so two calls with the same n give equal contents and a shorter result
// is a prefix of a longer one. The seed must not be zero, since xorshift never leaves zero.
std::string Bytes(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

TEST(UploadFileName, LastElementWithoutExtension) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Both separators count, whichever system runs the test. Only the last dot of the last element
  // cuts: report.final.hl7 keeps report.final, .profile leaves nothing, and the dot in dir.d has
  // no effect on plain.
  const Case cases[] = {{R"(C:\mllp\port5932\files\batch000000001\msg000000007)", "msg000000007"},
                        {"/q/port5932/files/batch000000001/msg000000007", "msg000000007"},
                        {"report.final.hl7", "report.final"},
                        {"/home/u/.profile", ""},
                        {"dir.d/plain", "plain"}};
  for (const Case& c : cases) {
    EXPECT_EQ(uploadFileName(c.path), c.name) << c.path;
  }
}

TEST(ChunkCount, CeilingOfSizeOverChunk) {
  // The sizes sit around the edges of a 204800-byte chunk: 204801 needs a second chunk for one
  // byte, 450000 is two full chunks plus 40400 bytes, and 819201 is four full ones plus one byte.
  // An empty file has no chunks at all.
  const std::pair<int64_t, int64_t> cases[] = {{0, 0}, {1, 1}, {204800, 1}, {204801, 2}, {450000, 3}, {819201, 5}};
  for (auto [size, chunks] : cases) {
    EXPECT_EQ(chunkCount(size), chunks) << size;
  }
}

TEST(ChunkDocument, ShapeAndByteObject) {
  const std::string data = Bytes(chunk_size);
  // The last number is the size of the whole file, 450000, while the one before it is the size of
  // this chunk; the FileSize column must carry the former.
  auto pl = Chunk_param_list("redacted", 2, 3, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                             data.size(), 450000, "tok");
  EXPECT_EQ(ezjson::GetString(pl, {"params", "requestedDocumentID"}).first, "FILE_Upload_Chunk");
  EXPECT_EQ(ezjson::GetString(pl, {"params", "sessionToken"}).first, "redacted");
  auto doc = ezjson::Cycle(ezjson::GetMap(pl, {"params", "Document"}).first).first;
  auto cols = ezjson::GetArrayOfMaps(doc, {"Columns"}).first;
  const char* names[] = {"CurrentChunkNum", "TotalChunks", "Data", "FileToken", "FileSize"};
  const char* types[] = {"Integer", "Integer", "Binary", "String", "Integer"};
  ASSERT_EQ(cols.size(), 5u);
  for (size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(ezjson::GetString(cols[i], {"columnName"}).first, names[i]);
    EXPECT_EQ(ezjson::GetString(cols[i], {"dataType"}).first, types[i]);
    EXPECT_EQ(ezjson::GetInt(cols[i], {"maxLength"}).first, -1);
    EXPECT_TRUE(ezjson::GetBool(cols[i], {"editable"}).first);
    // Looks at the error half only: the lookup of PasswordField must succeed, whatever its value
    // is.
    EXPECT_FALSE(ezjson::GetBool(cols[i], {"PasswordField"}).second);
  }
  for (const char* key : {"currentPage", "totalPages", "totalRecords"}) {
    EXPECT_EQ(ezjson::GetInt(doc, {key}).first, 1) << key;
  }
  EXPECT_TRUE(ezjson::GetBool(doc, {"Complete"}).first);
  auto row = ezjson::GetRowArray(doc, 0, {"Rows"}).first;
  ASSERT_EQ(row->size(), 5u);
  EXPECT_EQ(ezjson::IfaceToInt((*row)[0]).first, 2);
  EXPECT_EQ(ezjson::IfaceToInt((*row)[1]).first, 3);
  const auto* bytes = (*row)[2].As<ezjson::JsonMap>();
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(ezjson::GetString(*bytes, {"T>"}).first, "Byte[]");
  // Base64 turns each started group of three bytes into four characters: 204800 bytes make 68267
  // groups, and 68267 * 4 is 273068.
  EXPECT_EQ(ezjson::GetString(*bytes, {"="}).first.size(), 273068u);
  EXPECT_EQ(ezjson::IfaceToInt((*row)[4]).first, 450000);
}

TEST(AnnouncementDocument, Columns) {
  auto pl = Upload_To_DB("redacted", "tok", 12, "HL7_Socket_Document_Add", "msg000000001");
  EXPECT_EQ(ezjson::GetString(pl, {"params", "requestedDocumentID"}).first, "File_Database_Store");
  auto doc = ezjson::Cycle(ezjson::GetMap(pl, {"params", "Document"}).first).first;
  auto cols = ezjson::GetArrayOfMaps(doc, {"Columns"}).first;
  const char* names[] = {"FileToken", "FileSize", "docID", "FileName"};
  ASSERT_EQ(cols.size(), 4u);
  for (size_t i = 0; i < cols.size(); ++i) {
    EXPECT_EQ(ezjson::GetString(cols[i], {"columnName"}).first, names[i]);
  }
  EXPECT_EQ(ezjson::GetString(cols[1], {"columnDescription"}).first, "Total File Size");
}

// Gives each test its own fake server and a session already logged in to it. The login alone
// leaves five requests in the server's record, which the counts in the tests below include.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, so the tests can use
    // sess_ without a null check.
    ASSERT_TRUE(server_.Ready());
    sess_ = server_.NewSession();
    auto err = sess_->Login("relay", "secret", "", "");
    ASSERT_FALSE(err) << err.Text();
  }

  // The chunks the server took for `token`, as (number, total, size).
  std::vector<std::tuple<int64_t, int64_t, int64_t>> Chunks(const std::string& token) {
    std::vector<std::tuple<int64_t, int64_t, int64_t>> out;
    for (const auto& c : ezjson::GetArrayOfMaps(server_.State(), {"uploads", token, "chunks"}).first) {
      out.emplace_back(ezjson::GetInt(c, {"num"}).first, ezjson::GetInt(c, {"total"}).first,
                       ezjson::GetInt(c, {"size"}).first);
    }
    return out;
  }

  // Declared before sess_, so that the session is destroyed first, while the server it talks to
  // still exists.
  FakeServer server_;
  std::unique_ptr<Session> sess_;
};

TEST_F(UploadTest, FilesArriveByteExactInChunks) {
  using ChunkList = std::vector<std::tuple<int64_t, int64_t, int64_t>>;
  struct Case {
    size_t size;
    ChunkList chunks;
    bool eofLine;
  };
  // A last chunk that is exactly full, or no chunk at all, is expected to leave one EOF line in
  // the log; a short last chunk leaves none. 450000 splits into 204800 + 204800 + 40400.
  const Case cases[] = {
      {0, {}, true},
      {204800, {{1, 1, 204800}}, true},
      {204801, {{1, 2, 204800}, {2, 2, 1}}, false},
      {450000, {{1, 3, 204800}, {2, 3, 204800}, {3, 3, 40400}}, false},
  };
  for (const Case& c : cases) {
    const std::string token = "tok" + std::to_string(c.size);
    const std::string content = Bytes(c.size);
    LogCapture log;
    auto err = sess_->UploadFile("msg000000007", content, token, "HL7_Socket_Document_Add");
    ASSERT_FALSE(err) << c.size << ": " << err.Text();
    EXPECT_EQ(Chunks(token), c.chunks) << c.size;
    EXPECT_EQ(server_.File(token), content) << c.size;
    auto upload = ezjson::GetMap(server_.State(), {"uploads", token}).first;
    EXPECT_EQ(ezjson::GetInt(upload, {"fileSize"}).first, static_cast<int64_t>(c.size));
    EXPECT_EQ(ezjson::GetString(upload, {"fileName"}).first, "msg000000007");
    EXPECT_EQ(ezjson::GetString(upload, {"docID"}).first, "HL7_Socket_Document_Add");
    EXPECT_EQ(ezjson::GetString(upload, {"sessionToken"}).first, "redacted");
    EXPECT_TRUE(ezjson::GetBool(upload, {"complete"}).first) << c.size;
    EXPECT_EQ(log.Texts(), c.eofLine ? std::vector<std::string>{"Error: EOF"} : std::vector<std::string>{}) << c.size;
  }
  // The login and the four uploads (four announcements and six chunks) went over one kept-alive
  // connection.
  auto sessions = ezjson::GetMap(server_.State(), {"sessions"}).first;
  ASSERT_EQ(sessions->size(), 1u);
  std::string trail;  // each request's document id and client port, shown when the check fails
  for (const ezjson::JsonMap& req : ezjson::GetArrayOfMaps(server_.State(), {"requests"}).first) {
    trail +=
        " " + ezjson::GetString(req, {"docId"}).first + "@" + std::to_string(ezjson::GetInt(req, {"connection"}).first);
  }
  EXPECT_EQ(ezjson::GetInt(*sessions->begin()->second.As<ezjson::JsonMap>(), {"connections"}).first, 1) << trail;
  EXPECT_EQ(server_.DocIds().size(), 5u + 4u + 6u);  // login, four announcements, 0+1+2+3 chunks
}

TEST_F(UploadTest, AnnouncedFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"msg000000007", "msg000000007"}, {"report.final.hl7", "report.final"}, {".profile", ""}};
  for (auto [file, name] : cases) {
    const std::string token = std::string("name-") + file;
    ASSERT_FALSE(sess_->UploadFile((std::filesystem::path("/q") / file).string(), "MSH|^~\\&|\r", token, "d")) << file;
    EXPECT_EQ(ezjson::GetString(server_.State(), {"uploads", token, "fileName"}).first, name) << file;
  }
}

TEST_F(UploadTest, RefusedChunkStopsTheUpload) {
  // Five chunks are due, since 4 * 204800 + 1 bytes leave one byte over. The server takes 1 and 2
  // and refuses 3, so three chunk requests are recorded but only two chunks are stored, and 4 and
  // 5 do not go out.
  server_.Config(R"({"refuse": {"chunk:3": "disk full"}})");
  testing::internal::CaptureStdout();
  auto err = sess_->UploadFile("big.hl7", Bytes(4 * chunk_size + 1), "t5", "HL7_Socket_Document_Add");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(err.Text(), "dkjhf: unable to upload chunk.");
  EXPECT_NE(out.find("disk full"), std::string::npos) << out;
  EXPECT_EQ(Chunks("t5").size(), 2u);
  auto ids = server_.DocIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "FILE_Upload_Chunk"), 3);
  EXPECT_EQ(ids.back(), "FILE_Upload_Chunk");
  auto refusedChunk =
      ezjson::GetMap(ezjson::GetArrayOfMaps(server_.State(), {"requests"}).first.back(), {"params", "Document"}).first;
  EXPECT_EQ(ezjson::IfaceToInt(IfaceFromDoc(0, "CurrentChunkNum", refusedChunk).first).first, 3);
  EXPECT_EQ(ezjson::IfaceToInt(IfaceFromDoc(0, "TotalChunks", refusedChunk).first).first, 5);
}

TEST_F(UploadTest, FailedChunkExchangeStopsTheUpload) {
  server_.Config(R"({"garble": ["chunk:2"]})");
  testing::internal::CaptureStdout();
  auto err = sess_->UploadFile("three", Bytes(2 * chunk_size + 5), "t3", "HL7_Socket_Document_Add");
  // The text is not needed, but the capture must be ended: googletest allows one stdout capture at
  // a time and would abort on the next one.
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(err.Text().starts_with("hdhej: unable to upload chunk. ")) << err.Text();
  EXPECT_TRUE(errs::HasToken(err, "w75lxygi4w")) << err.Text();
  auto ids = server_.DocIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "FILE_Upload_Chunk"), 2);  // chunk 3 is not sent
}

// The upload reads one chunk at a time: a source that fails, or ends before its size, stops the
// upload before the chunk it could not fill, with the reason.
TEST_F(UploadTest, ASourceThatFailsOrEndsEarlyStopsBeforeItsChunk) {
  struct Case {
    const char* name;
    std::function<errs::Result<size_t>(int64_t, std::span<char>)> read;
    const char* error;
  };
  const std::string bytes = Bytes(3 * chunk_size);
  const UploadSource whole = SourceOf(bytes);
  // Both sources deliver chunks 1 and 2 and give up in chunk 3, which starts at byte 2 * 204800 =
  // 409600 of 614400.
  const Case cases[] = {
      {"a read fails in the third chunk",
       [&](int64_t offset, std::span<char> into) {
         return offset >= 2 * chunk_size ? errs::Result<size_t>{0, errs::Error::New("open m: gone")}
                                         : whole.read(offset, into);
       },
       "open m: gone"},
      {"the file ends in the third chunk, read a byte at a time",
       [&](int64_t offset, std::span<char> into) {
         // A read that returns fewer bytes than asked is not the end, so the upload has to keep
         // reading until the chunk is full. Zero bytes without an error is the end, here at 409600
         // + 7 = 409607.
         return offset >= 2 * chunk_size + 7 ? errs::Result<size_t>{0, errs::Error()} : whole.read(offset, into.first(1));
       },
       "read: the file ends at byte 409607 of 614400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = std::string("t-") + c.name;
    EXPECT_EQ(sess_->UploadFile("m", UploadSource{whole.size, c.read}, token, "d").Text(), c.error);
    EXPECT_EQ(Chunks(token).size(), 2u) << "the chunks before it were sent, none after";
  }
}

TEST_F(UploadTest, AnnouncementFailures) {
  server_.Config(R"({"refuse": {"announce": "no"}})");
  testing::internal::CaptureStdout();
  EXPECT_EQ(sess_->UploadFile("m", "abc", "t", "d").Text(), "kki11a: unable to upload file to DB.");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("\"documentError\": \"no\""), std::string::npos);

  // Clears the refusal of announcements set above; otherwise it could hide the effect of the html
  // reply.
  server_.Config(R"({"refuse": {}, "replyShape": "html"})");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(errs::HasToken(sess_->UploadFile("m", "abc", "t", "d"), "w75lxygi4w"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(server_.DocIds().size(), 7u);  // login 5 + two announcements, no chunk

  // No server is expected on port 1, so this covers a connection that cannot be made; the timeout
  // bounds the wait to two seconds if the attempt hangs instead of being refused.
  platform::HttpOptions options;
  options.timeout = std::chrono::milliseconds(2000);
  auto err = NewSession(false, "127.0.0.1", "1", "", options)->UploadFile("m", "abc", "t", "d");
  EXPECT_TRUE(err.Text().starts_with("w2121a: unable to upload file to DB. ")) << err.Text();
}

TEST_F(UploadTest, AStoppedUploadSendsNothingMore) {
  std::stop_source stop;
  // Stopped before the call, so not even the announcement may go out and the count stays at the
  // login's five.
  stop.request_stop();
  EXPECT_EQ(sess_->UploadFile("m", Bytes(3 * chunk_size), "t", "d", stop.get_token()).Text(), ErrAbandoned().Text());
  EXPECT_EQ(server_.DocIds().size(), 5u);  // nothing sent after the login
}

}  // namespace
}  // namespace ks6api
