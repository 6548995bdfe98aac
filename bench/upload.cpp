// Upload throughput and memory of the server API client (ks6api) against the fake central server
// of the tests (src/ks6api/testing/fake_server.py, on 127.0.0.1): a session logs in, uploads many
// small messages (one announcement and one chunk each), then one large file in 204,800-byte chunks.
// Prints requests per second for both and the peak resident memory of the large upload above the
// process's idle size, which must stay under 10 MB (the file is never held whole in memory).
// Usage: bench_upload [small messages, default 1000] [large file MiB, default 50]   (Linux)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>

#include "ks6api/file.h"
#include "ks6api/session.h"
#include "ks6api/testing/fake_server.h"
#include "platform/disk.h"
#include "testing/tempdir.h"
#include "upload_common.h"

namespace {

using bench::Clock;
using bench::secondsSince;

std::string message(int n) { return bench::message(n, '\r'); }
int fail(const std::string& what) { return bench::fail("bench_upload", what); }

constexpr long kLimitKiB = 10 * 1024;

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long statusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Sets the peak (VmHWM) back to the current size, so that the next reading is the peak of what
// follows only.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace

int main(int argc, char** argv) {
  const int smallCount = argc > 1 ? std::atoi(argv[1]) : 1000;
  const long largeMiB = argc > 2 ? std::atol(argv[2]) : 50;
  const int64_t largeSize = static_cast<int64_t>(largeMiB) * 1024 * 1024;

  ks6api_testing::FakeServer server;
  if (!server.Ready()) {
    return fail("the fake server did not start");
  }
  testing_support::TempDir dir;
  for (int i = 1; i <= smallCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "msg%09d", i);
    std::ofstream(dir.path() / name, std::ios::binary) << message(i);
  }
  const std::string largePath = (dir.path() / "large.bin").string();
  {
    std::ofstream large(largePath, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (long m = 0; m < largeMiB; ++m) {
      for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>((i * 31 + static_cast<size_t>(m) * 7) & 0xff);
      }
      large.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  auto sess = server.NewSession();
  if (auto err = sess->Login("relay", "secret", "", "")) {
    return fail("login: " + err.Text());
  }

  // Many small messages: one announcement and one chunk each.
  auto start = Clock::now();
  for (int i = 1; i <= smallCount; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "msg%09d", i);
    auto [bytes, readErr] = platform::RealDisk().ReadFile(dir.path() / name);
    if (readErr) {
      return fail(std::string(name) + ": " + readErr.Text());
    }
    if (auto err = sess->UploadFile(name, bytes, "small-" + std::to_string(i), "HL7_Socket_Document_Add")) {
      return fail(std::string(name) + ": " + err.Text());
    }
  }
  const double smallSeconds = secondsSince(start);
  const int smallRequests = 2 * smallCount;
  std::printf("small messages: %d uploads, %d requests in %.2f s: %.0f requests/s, %.0f messages/s\n", smallCount,
              smallRequests, smallSeconds, smallRequests / smallSeconds, smallCount / smallSeconds);
  std::fflush(stdout);  // the log line of the large upload ("Error: EOF") goes to standard error

  // One large file, with the peak memory above the idle size.
  const long idleKiB = statusKiB("VmRSS");
  const bool peakReset = resetPeak();
  start = Clock::now();
  // Read from the disk a chunk at a time, as the uploader reads a message file.
  const ks6api::UploadSource large{largeSize, [&largePath](int64_t offset, std::span<char> into) {
                                     return platform::RealDisk().ReadRange(largePath, offset, into);
                                   }};
  if (auto err = sess->UploadFile(largePath, large, "large", "HL7_Socket_Document_Add")) {
    return fail("large file: " + err.Text());
  }
  const double largeSeconds = secondsSince(start);
  const long peakKiB = statusKiB("VmHWM");
  const int64_t largeRequests = 1 + ks6api::chunkCount(largeSize);
  auto upload = ezjson::GetMap(server.State(), {"uploads", "large"}).first;
  const bool complete =
      ezjson::GetBool(upload, {"complete"}).first && ezjson::GetInt(upload, {"received"}).first == largeSize;
  std::printf("large file: %lld bytes, %lld requests in %.2f s: %.1f requests/s, %.1f MB/s, %s on the server\n",
              static_cast<long long>(largeSize), static_cast<long long>(largeRequests), largeSeconds,
              largeRequests / largeSeconds, largeSize / 1e6 / largeSeconds, complete ? "complete" : "INCOMPLETE");

  auto sessions = ezjson::GetMap(server.State(), {"sessions"}).first;
  long connections = -1;
  if (sessions && sessions->size() == 1) {
    connections = ezjson::GetInt(*sessions->begin()->second.As<ezjson::JsonMap>(), {"connections"}).first;
  }
  std::printf("connections used by the session: %ld for %lld requests\n", connections,
              static_cast<long long>(5 + smallRequests + largeRequests));

  const long aboveKiB = peakKiB - idleKiB;
  std::printf("memory: idle %ld KiB, peak during the large upload %ld KiB%s, %ld KiB above idle (limit %ld KiB): %s\n",
              idleKiB, peakKiB, peakReset ? "" : " (peak not reset: whole-process peak)", aboveKiB, kLimitKiB,
              aboveKiB < kLimitKiB ? "within" : "OVER");
  sess->Logout();
  std::fflush(stdout);
  return complete && aboveKiB < kLimitKiB ? 0 : 1;
}
