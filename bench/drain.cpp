// End-to-end drain of the uploader: messages queued on disk as the batcher lays them out (1000 per
// batch directory) are moved to the fake central server (src/ks6api/testing/fake_server.py, on
// 127.0.0.1) by one upload check: scan, login, delivery of every file (an empty document, the
// upload's announcement and one chunk, the save), deletion, password rotation, logout. Prints the
// messages per second, and, in the same run against the same server, the raw request rate of the
// HTTP client (one small document request after another on a logged-in session). Each message costs
// four requests, so a quarter of the raw rate is the floor's ceiling the drain can reach.
// Usage: bench_drain [messages, default 10000] [raw requests, default 2000]   (Linux)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cloud/ezjson/ezjson.h"
#include "ks6api/btcomm.h"
#include "ks6api/ksdoc.h"
#include "ks6api/session.h"
#include "ks6api/testing/fake_server.h"
#include "mllp/store/settings.h"
#include "mllp/outgoing/check.h"
#include "mllp/outgoing/rotation.h"
#include "testing/tempdir.h"
#include "upload_common.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::secondsSince;

std::string message(int n) { return bench::message(n, '\n'); }
int fail(const std::string& what) { return bench::fail("bench_drain", what); }

constexpr int kBatchSize = 1000;

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rawRequests = argc > 2 ? std::atoi(argv[2]) : 2000;

  ks6api_testing::FakeServer server;
  if (!server.Ready()) {
    return fail("the fake server did not start");
  }
  testing_support::TempDir dir;
  const fs::path root = dir.path() / "mllp";
  const fs::path files = root / "port2575" / "files";
  for (int i = 0; i < messages; ++i) {
    char batch[32];
    char name[32];
    std::snprintf(batch, sizeof(batch), "batch%09d", i / kBatchSize + 1);
    std::snprintf(name, sizeof(name), "msg%09d", i % kBatchSize + 1);
    fs::create_directories(files / batch);
    std::ofstream(files / batch / name, std::ios::binary) << message(i + 1);
  }
  auto settings = ezjson::DecodeStr(R"({"user": "relay", "pwd": "secret", "domain": "", "host": "127.0.0.1",
                                        "prefix": "kestrane", "useTls": false, "2faKey": ""})")
                      .first;
  (void)ezjson::SetString(settings, server.Port(), {"port"});
  std::ofstream(root / "conninfo.json", std::ios::binary) << ezjson::Byteify(settings, true).first;
  auto store = mllp::NewSettings(root / "conninfo.json", {});

  // The raw rate first, on a session of its own, so the server's record of the drain does not
  // weigh on it.
  auto sess = server.NewSession();
  if (auto err = sess->Login("relay", "secret", "", "")) {
    return fail("login: " + err.Text());
  }
  auto start = Clock::now();
  for (int i = 0; i < rawRequests; ++i) {
    auto [doc, err] = sess->GetDoc(ks6api::NewParamListMap(*sess, "HL7_Socket_Document_Empty"));
    if (err) {
      return fail("raw request: " + err.Text());
    }
  }
  const double rawRate = rawRequests / secondsSince(start);

  // The same four requests per message made straight by the client, without the queue (no scans,
  // no deletions): what the server's handling of these requests allows.
  const int directCount = rawRequests / 4;
  const fs::path flat = dir.path() / "flat";
  fs::create_directories(flat);
  for (int i = 0; i < directCount; ++i) {
    std::ofstream(flat / ("msg" + std::to_string(i)), std::ios::binary) << message(i + 1);
  }
  start = Clock::now();
  for (int i = 0; i < directCount; ++i) {
    const std::string name = "msg" + std::to_string(i);
    auto [doc, err] = sess->GetDoc(ks6api::NewParamListMap(*sess, "HL7_Socket_Document_Empty"));
    const std::string token = ks6api::StrFieldFromDoc(0, "hl7_dc_name_token", doc).first;
    if (err || token.empty()) {
      return fail("direct: no empty document");
    }
    if (auto upErr = sess->UploadFile((flat / name).string(), token, "HL7_Socket_Document_Add")) {
      return fail("direct: " + upErr.Text());
    }
    (void)ks6api::SetFieldValForDoc(doc, 0, "hl7_dc_name", name);
    ezjson::JsonMap save = ks6api::NewParamListMap(*sess, "HL7_Socket_Document_Add");
    (void)ezjson::SetIface(save, doc, {"Document"});
    auto [reply, saveErr] = sess->GetDoc(save);
    if (saveErr || !ks6api::DocIsSuccess(reply)) {
      return fail("direct: save refused");
    }
  }
  const double directRate = directCount / secondsSince(start);
  sess->Logout();
  const size_t docsBefore = ezjson::GetArrayOfMaps(server.State(), {"hl7Docs"}).first.size();

  mllp::UploadCheck check(
      root, *store, mllp::PasswordRotation(std::chrono::hours(24), [] { return std::chrono::system_clock::now(); }));
  start = Clock::now();
  check.checkFiles();
  const double drainSeconds = secondsSince(start);

  const auto docs = ezjson::GetArrayOfMaps(server.State(), {"hl7Docs"}).first;
  int left = 0;
  for (const auto& entry : fs::recursive_directory_iterator(files)) {
    left += entry.is_regular_file() ? 1 : 0;
  }
  const double drainRate = messages / drainSeconds;
  std::printf(
      "raw HTTP client: %d requests in %.2f s: %.0f requests/s (floor of a message: 4 requests, %.0f messages/s)\n",
      rawRequests, rawRequests / rawRate, rawRate, rawRate / 4);
  std::printf("same four requests straight from the client: %d messages in %.2f s: %.0f messages/s\n", directCount,
              directCount / directRate, directRate);
  std::printf("drain: %d queued messages in %.2f s: %.0f messages/s, %.0f requests/s; %.0f%% of the floor's rate\n",
              messages, drainSeconds, drainRate, drainRate * 4, 100 * drainRate / (rawRate / 4));
  const size_t drained = docs.size() - docsBefore;
  std::printf("server accepted %zu documents from the drain; %d files left in the queue\n", drained, left);
  return static_cast<int>(drained) == messages && left == 0 ? 0 : 1;
}
