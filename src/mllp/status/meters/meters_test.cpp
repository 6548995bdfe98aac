/*
 * Checks the latency histogram, the port counters and the minute ring through their public calls,
 * with fixed durations and minutes in place of a clock. The ring tests follow a running depth
 * through received, delivered and surveyed counts, then compare the window read back. The last two
 * cover the JSON form: a round trip through text, and input with missing or mistyped keys.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mllp/status/meters/minute_history.h"
#include "mllp/status/meters/port_meters.h"

namespace mllp {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(LatencyHistogram, EachDurationLandsInTheFirstBucketThatHoldsIt) {
  struct Case {
    std::chrono::steady_clock::duration took;
    std::size_t bucket;
  };
  // Bounds are inclusive upper limits, so 500 µs equals 0.0005 s and stays in bucket 0 while 501
  // µs moves to 1. 5001 ms is past the last bound and falls into the extra bucket 13.
  const Case cases[] = {
      {microseconds(0), 0},        {microseconds(500), 0}, {microseconds(501), 1}, {milliseconds(3), 3},
      {milliseconds(1000), 10},    {milliseconds(5000), 12}, {milliseconds(5001), 13},
      {std::chrono::hours(1), 13},
  };
  for (const Case& c : cases) {
    LatencyHistogram h;
    h.Observe(c.took);
    const auto snap = h.Take();
    for (std::size_t i = 0; i < snap.counts.size(); ++i) {
      EXPECT_EQ(snap.counts[i], i == c.bucket ? 1u : 0u) << "took " << c.took.count() << " bucket " << i;
    }
  }
}

TEST(LatencyHistogram, SumsTheObservedSeconds) {
  LatencyHistogram h;
  h.Observe(milliseconds(250));
  h.Observe(milliseconds(1500));
  EXPECT_DOUBLE_EQ(h.Take().sumSeconds, 1.75);
}

TEST(PortMeters, RefusalsAndFailedHandshakesAreCountedAndToldByName) {
  std::vector<std::string> told;
  PortMeters m("2575", [&](std::string_view what) { told.emplace_back(what); });
  m.Refused(Refusal::kIncomplete);
  m.Refused(Refusal::kIncomplete);
  m.Refused(Refusal::kNotStored);
  m.Handshake(true);
  m.Handshake(false);
  // The indexes follow the order of Refusal's enumerators: 2 is kIncomplete and 3 is kNotStored.
  // The successful handshake is counted but leaves no entry in told.
  EXPECT_EQ(Read(m.refused[0]), 0u);
  EXPECT_EQ(Read(m.refused[1]), 0u);
  EXPECT_EQ(Read(m.refused[2]), 2u);
  EXPECT_EQ(Read(m.refused[3]), 1u);
  EXPECT_EQ(Read(m.tlsHandshakes), 1u);
  EXPECT_EQ(Read(m.tlsFailures), 1u);
  EXPECT_EQ(told, (std::vector<std::string>{"incomplete", "incomplete", "not_stored", "tls_handshake"}));
}

constexpr int64_t kNow = 29'000'000;  // a Unix minute in 2025

TEST(MinuteHistory, CountsEachMinuteAndCarriesTheDepthAcrossQuietMinutes) {
  MinuteHistory h;
  // The depth runs 4, then 4 + 3 + 2 = 9, then 9 - 6 = 3, then 3 + 1 = 4.
  h.Queued(kNow - 10, 4);
  h.Received(kNow - 10, 3);
  h.Received(kNow - 10, 2);
  h.Delivered(kNow - 5, 6);
  h.Received(kNow, 1);
  const MinuteHistory::Series s = h.Window(kNow);
  ASSERT_EQ(s.received.size(), std::size_t(MinuteHistory::kMinutes));
  EXPECT_EQ(s.from, kNow - MinuteHistory::kMinutes + 1);
  const auto at = [&](int64_t minute) { return static_cast<std::size_t>(minute - s.from); };
  EXPECT_EQ(s.queued[at(kNow - 11)], -1);  // never learned
  EXPECT_EQ(s.received[at(kNow - 10)], 5);
  EXPECT_EQ(s.queued[at(kNow - 10)], 9);
  EXPECT_EQ(s.queued[at(kNow - 6)], 9);
  EXPECT_EQ(s.delivered[at(kNow - 5)], 6);
  EXPECT_EQ(s.queued[at(kNow - 5)], 3);
  EXPECT_EQ(s.received[at(kNow - 4)], 0);
  EXPECT_EQ(s.queued[at(kNow)], 4);
  EXPECT_EQ(h.queued(), 4);
}

TEST(MinuteHistory, ForgetsWhatIsOlderThanADayAndNeverGoesBelowAnEmptyQueue) {
  MinuteHistory h;
  h.Received(kNow - MinuteHistory::kMinutes, 7);  // one minute too old for the window ending now
  // kNow and kNow - 1440 map to the same slot, so this call takes it over from the older minute.
  // The depth of 7 less 20 stops at 0.
  h.Delivered(kNow, 20);
  const MinuteHistory::Series s = h.Window(kNow);
  EXPECT_EQ(s.received.front(), 0);
  EXPECT_EQ(s.queued.front(), -1);
  EXPECT_EQ(s.queued.back(), 0);
  EXPECT_EQ(h.queued(), 0);
}

TEST(MinuteHistory, SurvivesItsOwnEncoding) {
  MinuteHistory h;
  h.Queued(kNow - 100, 2);
  h.Received(kNow - 100, 3);
  h.Delivered(kNow - 30, 4);
  h.Received(kNow - 1, 9);
  auto [bytes, err] = ezjson::Byteify(h.Encode(kNow), false);
  ASSERT_FALSE(err) << err.Text();
  auto [decoded, decodeErr] = ezjson::DecodeStr(bytes);
  ASSERT_FALSE(decodeErr) << decodeErr.Text();
  const MinuteHistory back = MinuteHistory::Decode(decoded);
  // Both windows end three minutes after the encoded one, so the last depth, 2 + 3 - 4 + 9 = 10,
  // must carry forward after decoding too.
  const MinuteHistory::Series want = h.Window(kNow + 3);
  const MinuteHistory::Series got = back.Window(kNow + 3);
  EXPECT_EQ(got.received, want.received);
  EXPECT_EQ(got.delivered, want.delivered);
  EXPECT_EQ(got.queued, want.queued);
  EXPECT_EQ(back.queued(), 10);
}

TEST(MinuteHistory, DecodingSkipsWhatItCannotUse) {
  // One unreadable key is enough to drop the whole history: the third case has a good from and two
  // good arrays, yet no slot is filled.
  const char* cases[] = {
      R"({})",
      R"({"from": "x", "received": [1], "delivered": [1], "queued": [1]})",
      R"({"from": 5, "received": [1], "delivered": "no", "queued": [1]})",
  };
  for (const char* text : cases) {
    auto [m, err] = ezjson::DecodeStr(text);
    ASSERT_FALSE(err) << text;
    const MinuteHistory h = MinuteHistory::Decode(m);
    EXPECT_EQ(h.queued(), 0) << text;
    EXPECT_EQ(h.Window(kNow).queued.back(), -1) << text;
  }
}

}  // namespace
}  // namespace mllp
