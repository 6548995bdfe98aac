/*
 * Tests the handler that StatusSite returns by calling it directly, without a socket. The fixture
 * builds a small relay root in a temporary directory, a real status task and one port's meters, so
 * a request passes through the disk survey, the task and the rendering together. The expected
 * numbers in the tests come from the fixture's constructor, and changing a tally there changes
 * what they must find.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "cloud/ezjson/ezjson.h"
#include "mllp/status/status_site.h"
#include "testing/tempdir.h"

namespace mllp {
namespace {

namespace fs = std::filesystem;

// One port has a queued message and meters, the other is an empty directory, which shows how a
// port without traffic is reported.
class StatusSiteTest : public ::testing::Test {
 protected:
  StatusSiteTest() {
    const fs::path batch = dir_.path() / "port2575" / "files" / "batch000000001";
    fs::create_directories(batch);
    std::ofstream(batch / "msg000000001") << "MSH|^~\\&|\n";
    fs::create_directories(dir_.path() / "port2576");
    StatusTaskOptions options;
    options.file = dir_.path() / kStatusFileName;
    options.start.version = "9.8.7";
    status_ = std::make_shared<StatusTask>(platform::RealDisk(), options);
    // The task learns the queue length from this call, while the report counts files on disk. Both
    // must say 1, since the page's history uses the first and the queue metric the second.
    status_->PortStarted("port2575", 1);
    auto meters = std::make_shared<PortMeters>("2575");
    Tally(meters->received, 3);
    // Two accepted less one closed leaves the one open connection that the tests expect.
    Tally(meters->connectionsAccepted, 2);
    Tally(meters->connectionsClosed, 1);
    // 3 ms lies between the 0.002 and 0.005 second bounds, so the first of those buckets stays at
    // 0 and the second counts it.
    meters->ackLatency.Observe(std::chrono::milliseconds(3));
    meters->Refused(Refusal::kTooLarge);
    SiteSources sources;
    sources.root = dir_.path();
    sources.disk = &platform::RealDisk();
    sources.status = status_;
    sources.meters = {meters};
    site_ = StatusSite(std::move(sources));
  }

  HttpResponse get(const std::string& path) {
    HttpRequest r;
    r.method = "GET";
    r.path = path;
    return site_(r);
  }

  // Members are destroyed in reverse order, so the directory outlives the handler and the
  // fixture's hold on the task, whose status file lies in it.
  testing_support::TempDir dir_;
  std::shared_ptr<StatusTask> status_;
  std::function<HttpResponse(const HttpRequest&)> site_;
};

TEST_F(StatusSiteTest, MetricsCarryTheMetersTheQueueAndTheBuild) {
  const HttpResponse r = get("/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/plain; version=0.0.4; charset=utf-8");
  // A leading newline ties a sample to the start of its line, and the trailing one ties its value
  // to the end, so 1 cannot match 10. Buckets are cumulative: the single observation counts in
  // 0.005 and again in +Inf.
  const char* lines[] = {
      "# TYPE ks_hl7socket_messages_received_total counter\n",
      "\nks_hl7socket_messages_received_total{port=\"2575\"} 3\n",
      "\nks_hl7socket_messages_refused_total{port=\"2575\",reason=\"too_large\"} 1\n",
      "\nks_hl7socket_connections_open{port=\"2575\"} 1\n",
      "\nks_hl7socket_ack_latency_seconds_bucket{port=\"2575\",le=\"0.002\"} 0\n",
      "\nks_hl7socket_ack_latency_seconds_bucket{port=\"2575\",le=\"0.005\"} 1\n",
      "\nks_hl7socket_ack_latency_seconds_bucket{port=\"2575\",le=\"+Inf\"} 1\n",
      "\nks_hl7socket_ack_latency_seconds_count{port=\"2575\"} 1\n",
      "\nks_hl7socket_queue_messages{port=\"2575\"} 1\n",
      "\nks_hl7socket_queue_messages{port=\"2576\"} 0\n",
      "\nks_hl7socket_build_info{version=\"9.8.7\"} 1\n",
      "# TYPE ks_hl7socket_ack_latency_seconds histogram\n",
  };
  for (const char* line : lines) {
    EXPECT_NE(r.body.find(line), std::string::npos) << line;
  }
}

TEST_F(StatusSiteTest, StatusAndPageDataAreJson) {
  const HttpResponse status = get("/status.json");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.contentType, "application/json");
  auto [m, err] = ezjson::DecodeStr(status.body);
  ASSERT_FALSE(err) << status.body;
  // A message is queued and no check has succeeded, yet this is healthy: ProblemsOf complains only
  // once more than the alert period, 15 minutes by default, has passed since a known start or
  // success.
  EXPECT_EQ(ezjson::GetString(m, {"health"}).first, "healthy");
  EXPECT_EQ(ezjson::GetString(m, {"relay", "version"}).first, "9.8.7");
  // The empty port2576 is listed too, because ports come from the directories and not from the
  // meters.
  EXPECT_EQ(ezjson::GetArrayOfMaps(m, {"ports"}).first.size(), 2u);

  const HttpResponse page = get("/page.json");
  ASSERT_EQ(page.status, 200);
  auto [p, pageErr] = ezjson::DecodeStr(page.body);
  ASSERT_FALSE(pageErr) << page.body.substr(0, 200);
  // The last element is the newest minute, which carries the queue length given to PortStarted.
  EXPECT_EQ(ezjson::GetArrayOfInts(p, {"history", "port2575", "queued"}).first.back(), 1);
  EXPECT_EQ(ezjson::GetInt(p, {"connections", "port2575"}).first, 1);
  EXPECT_EQ(ezjson::GetArrayOfMaps(p, {"recentErrors"}).first.size(), 0u) << "the meters here tell nobody";
  EXPECT_EQ(ezjson::GetString(p, {"status", "health"}).first, "healthy");
}

TEST_F(StatusSiteTest, ATlsPortShowsItsCertificateOnThePageAndInMetrics) {
  // The opening brace restricts the search to samples with labels, so a mere mention of the
  // metric's name would not match.
  EXPECT_EQ(get("/metrics").body.find("\nks_hl7socket_tls_certificate_expiry_timestamp_seconds{"), std::string::npos)
      << "no TLS port yet";
  platform::TlsIdentityFacts facts;
  facts.subject = "CN=relay.example";
  facts.notAfter = 1893456000;
  facts.checksClients = true;
  status_->TlsLoaded("port2575", facts);
  facts.notAfter = 1924992000;  // a renewal replaces the first
  status_->TlsLoaded("port2575", facts);

  const std::string metrics = get("/metrics").body;
  const std::string sample = "\nks_hl7socket_tls_certificate_expiry_timestamp_seconds{port=\"2575\"} ";
  const std::size_t at = metrics.find(sample);
  ASSERT_NE(at, std::string::npos) << metrics;
  // Reading the value as a number keeps the test independent of how the metric is written, be it
  // 1924992000 or 1.924992e+09. It is the second date, so the renewal has replaced the first.
  EXPECT_EQ(std::strtod(metrics.c_str() + at + sample.size(), nullptr), 1924992000.0);
  auto [p, err] = ezjson::DecodeStr(get("/page.json").body);
  ASSERT_FALSE(err);
  EXPECT_EQ(ezjson::GetString(p, {"tls", "port2575", "subject"}).first, "CN=relay.example");
  EXPECT_EQ(ezjson::GetInt(p, {"tls", "port2575", "notAfter"}).first, 1924992000);
  EXPECT_TRUE(ezjson::GetBool(p, {"tls", "port2575", "mutual"}).first);
  // The second member is the error, and here the lookup has to fail.
  EXPECT_TRUE(ezjson::GetBool(p, {"tls", "port2576", "mutual"}).second) << "a plain port has no entry";
}

TEST_F(StatusSiteTest, ThePageIsOneDocumentAndOtherPathsAreNotFound) {
  const HttpResponse page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(page.body.rfind("<!doctype html>", 0), 0u);
  EXPECT_EQ(page.body.find("src="), std::string::npos) << "nothing is fetched from elsewhere";
  EXPECT_NE(page.body.find("page.json"), std::string::npos);
  // These are near misses of real paths: a trailing slash, a missing extension and a climb to a
  // parent directory, which is compared as text and not resolved to a file.
  for (const char* path : {"/index.html", "/metrics/", "/status", "/../conninfo.json"}) {
    EXPECT_EQ(get(path).status, 404) << path;
  }
}

}  // namespace
}  // namespace mllp
