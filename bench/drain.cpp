// End-to-end drain of the uploader: messages queued on disk as the batcher lays them out (1000 per
// batch directory) are moved to the fake central server (src/ks6api/testing/fake_server.py, on
// 127.0.0.1) by upload checks: scan, login, delivery of every file (an empty document, the
// upload's announcement and one chunk, the save), deletion, password rotation (first check only),
// logout. The server answers each request after 0, 20 and 50 ms (its delaySeconds knob), standing
// for the round trip of a real network; at each delay the queue is drained one message after
// another (setting uploadWindow 1) and with the uploads running ahead (uploadWindow 8), and the
// messages per second are printed beside the target: at 0 ms no slower than one at a time, else
// 0.8 / (reply delay), as only the saves are left on the critical path.
// First, at 0 ms, the raw request rate of the HTTP client (one small document request after
// another on a logged-in session) and the same four requests per message made straight by the
// client: each message costs four requests, so a quarter of the raw rate is the floor's ceiling.
// Usage: bench_drain [messages at 0 ms, default 10000] [messages at 20 and 50 ms, default 200]
//                    [raw requests, default 2000]   (Linux)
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
#include "platform/disk.h"
#include "testing/tempdir.h"
#include "upload_common.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::secondsSince;

std::string message(int n) { return bench::message(n, '\n'); }
int fail(const std::string& what) { return bench::fail("bench_drain", what); }

constexpr int kBatchSize = 1000;
constexpr int kWindow = 8;

// Queues `count` messages under `files` (a port directory's "files"), in batches of kBatchSize.
void queueMessages(const fs::path& files, int count) {
  for (int i = 0; i < count; ++i) {
    char batch[32];
    char name[32];
    std::snprintf(batch, sizeof(batch), "batch%09d", i / kBatchSize + 1);
    std::snprintf(name, sizeof(name), "msg%09d", i % kBatchSize + 1);
    fs::create_directories(files / batch);
    std::ofstream(files / batch / name, std::ios::binary) << message(i + 1);
  }
}

int filesLeft(const fs::path& files) {
  int left = 0;
  for (const auto& entry : fs::recursive_directory_iterator(files)) {
    left += entry.is_regular_file() ? 1 : 0;
  }
  return left;
}

// Prints the raw request rate and the direct four-request rate; answers the exit status.
int clientRates(ks6api_testing::FakeServer& server, const fs::path& dir, int rawRequests) {
  auto sess = server.NewSession();
  if (auto err = sess->Login("relay", "secret", "", "")) {
    return fail("login: " + err.Text());
  }
  auto start = Clock::now();
  for (int i = 0; i < rawRequests; ++i) {
    auto [doc, err] = sess->GetDoc(ks6api::NewParamListMap("HL7_Socket_Document_Empty"));
    if (err) {
      return fail("raw request: " + err.Text());
    }
  }
  const double rawRate = rawRequests / secondsSince(start);

  // The same four requests per message made straight by the client, without the queue (no scans,
  // no deletions): what the server's handling of these requests allows.
  const int directCount = rawRequests / 4;
  const fs::path flat = dir / "flat";
  fs::create_directories(flat);
  for (int i = 0; i < directCount; ++i) {
    std::ofstream(flat / ("msg" + std::to_string(i)), std::ios::binary) << message(i + 1);
  }
  start = Clock::now();
  for (int i = 0; i < directCount; ++i) {
    const std::string name = "msg" + std::to_string(i);
    auto [doc, err] = sess->GetDoc(ks6api::NewParamListMap("HL7_Socket_Document_Empty"));
    const std::string token = ks6api::StrFieldFromDoc(0, "hl7_dc_name_token", doc).first;
    if (err || token.empty()) {
      return fail("direct: no empty document");
    }
    auto [bytes, readErr] = platform::RealDisk().ReadFile(flat / name);
    if (readErr) {
      return fail("direct: " + readErr.Text());
    }
    if (auto upErr = sess->UploadFile(name, bytes, token, "HL7_Socket_Document_Add")) {
      return fail("direct: " + upErr.Text());
    }
    (void)ks6api::SetFieldValForDoc(doc, 0, "hl7_dc_name", name);
    ezjson::JsonMap save = ks6api::NewParamListMap("HL7_Socket_Document_Add");
    (void)ezjson::SetIface(save, doc, {"Document"});
    auto [reply, saveErr] = sess->GetDoc(save);
    if (saveErr || !ks6api::DocIsSuccess(reply)) {
      return fail("direct: save refused");
    }
  }
  const double directRate = directCount / secondsSince(start);
  sess->Logout();
  std::printf(
      "raw HTTP client: %d requests in %.2f s: %.0f requests/s (floor of a message: 4 requests, %.0f messages/s)\n",
      rawRequests, rawRequests / rawRate, rawRate, rawRate / 4);
  std::printf("same four requests straight from the client: %d messages in %.2f s: %.0f messages/s\n", directCount,
              directCount / directRate, directRate);
  return 0;
}

// One run: `count` messages queued, then drained by one check with the given window. Answers the
// messages per second, or a negative number when the server did not get every message.
double drainOnce(ks6api_testing::FakeServer& server, mllp::Settings& store, mllp::UploadCheck& check,
                 const fs::path& port, int count, int window) {
  fs::remove_all(port);
  queueMessages(port / "files", count);
  ezjson::JsonMap settings = store.GetMap();
  (void)ezjson::SetIface(settings, ezjson::Value(window), {"uploadWindow"});
  if (auto err = store.SetMap(settings)) {
    std::fprintf(stderr, "bench_drain: %s\n", err.Text().c_str());
    return -1;
  }
  server.Reset();
  const auto start = Clock::now();
  check.checkFiles();
  const double seconds = secondsSince(start);
  // A file is deleted only once the server accepted it (the server's own record of 10,000
  // documents is too slow to fetch on a loaded machine).
  if (int left = filesLeft(port / "files"); left != 0) {
    std::fprintf(stderr, "bench_drain: %d of %d messages left in the queue\n", left, count);
    return -1;
  }
  return count / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int fastMessages = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int slowMessages = argc > 2 ? std::atoi(argv[2]) : 200;
  const int rawRequests = argc > 3 ? std::atoi(argv[3]) : 2000;

  ks6api_testing::FakeServer server;
  if (!server.Ready()) {
    return fail("the fake server did not start");
  }
  testing_support::TempDir dir;
  if (int status = clientRates(server, dir.path(), rawRequests)) {
    return status;
  }
  const fs::path root = dir.path() / "mllp";
  fs::create_directories(root);
  auto settings = ezjson::DecodeStr(R"({"user": "relay", "pwd": "secret", "domain": "", "host": "127.0.0.1",
                                        "prefix": "kestrane", "useTls": false, "2faKey": ""})")
                      .first;
  (void)ezjson::SetString(settings, server.Port(), {"port"});
  std::ofstream(root / "conninfo.json", std::ios::binary) << ezjson::Byteify(settings, true).first;
  // One store and one check for every run, as in the relay: the password rotated by the first
  // check is the one the later checks log in with.
  auto store = mllp::NewSettings(platform::RealDisk(), root / "conninfo.json", {});
  mllp::UploadCheck check(
      root, *store, mllp::PasswordRotation(std::chrono::hours(24), [] { return std::chrono::system_clock::now(); }),
      platform::RealDisk());

  for (int delayMs : {0, 20, 50}) {
    server.Config("{\"delaySeconds\": " + std::to_string(delayMs / 1000.0) + "}");
    const int count = delayMs == 0 ? fastMessages : slowMessages;
    double rates[2];
    const int windows[2] = {1, kWindow};
    for (int i = 0; i < 2; ++i) {
      rates[i] = drainOnce(server, *store, check, root / "port2575", count, windows[i]);
      if (rates[i] < 0) {
        return 1;
      }
    }
    const double target = delayMs == 0 ? rates[0] : 0.8 * 1000.0 / delayMs;
    std::printf(
        "drain at %2d ms per reply, %5d messages: one at a time %6.0f messages/s; window %d %6.0f messages/s "
        "(target %s%.0f: %s)\n",
        delayMs, count, rates[0], kWindow, rates[1], delayMs == 0 ? "one at a time, " : "", target,
        rates[1] >= target ? "met" : "NOT met");
  }
  return 0;
}
