#include "mllp/incoming/conn_cap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace mllp {
namespace {

using std::chrono::seconds;
const CapBook::Time kT0{};

// A book whose displacements and trims are recorded.
struct Fixture {
  std::vector<uint64_t> displaced;
  int trims = 0;
  CapBook book{[this] { ++trims; }};

  bool admit(uint64_t serial, std::size_t limit, int at) {
    return book.Admit(serial, limit, kT0 + seconds(at), [this, serial] { displaced.push_back(serial); });
  }
};

// Connections 1..3 admitted at seconds 1..3 under a cap of 3; then the steps, then a fourth.
TEST(ConnCap, WhoMakesRoom) {
  struct Case {
    const char* name;
    std::vector<uint64_t> held;     // waiting for their ACK when the fourth comes
    std::vector<uint64_t> done;     // completed a message at second 10
    bool admitted;
    std::vector<uint64_t> displaced;
  } cases[] = {
      {"the one longest without a whole message", {}, {}, true, {1}},
      {"never one waiting for its ACK", {1}, {}, true, {2}},
      {"a completed message starts the wait again", {}, {1, 2}, true, {3}},
      {"all waiting: the newcomer is refused", {1, 2, 3}, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (uint64_t s = 1; s <= 3; ++s) {
      ASSERT_TRUE(f.admit(s, 3, static_cast<int>(s)));
    }
    for (uint64_t s : c.done) {
      f.book.MessageHeld(s);
      f.book.MessageDone(s, kT0 + seconds(10));
    }
    for (uint64_t s : c.held) {
      f.book.MessageHeld(s);
    }
    EXPECT_EQ(f.admit(4, 3, 20), c.admitted);
    EXPECT_EQ(f.displaced, c.displaced);
    EXPECT_EQ(f.book.size(), 3u);
  }
}

// A burst at the cap is logged when it starts and, with its counts, when it has been quiet for ten
// seconds: not once per connection, and not again while connections come and go at the cap.
TEST(ConnCap, OneLogLinePerBurstEdge) {
  testing_support::LogCapture log;
  Fixture f;
  for (uint64_t s = 1; s <= 8; ++s) {
    ASSERT_TRUE(f.admit(s, 8, 0));
  }
  for (uint64_t s = 9; s <= 100; ++s) {
    const int at = static_cast<int>(s / 10);
    ASSERT_TRUE(f.admit(s, 8, at));
    f.book.Leave(f.displaced.back(), kT0 + seconds(at));  // already gone from the book
    if (s % 10 == 0) {
      f.book.Leave(s, kT0 + seconds(at));  // a place free for a moment, taken again below the cap
      ASSERT_TRUE(f.admit(1000 + s, 8, at));
    }
  }
  EXPECT_EQ(f.displaced.size(), 92u);
  EXPECT_EQ(log.With("gkwqpz").size(), 1u);
  f.book.Leave(1000, kT0 + seconds(19));
  EXPECT_TRUE(log.With("gkwqpv").empty());  // nine quiet seconds are still the burst
  f.book.Leave(1000, kT0 + seconds(20));
  ASSERT_EQ(log.With("gkwqpv").size(), 1u);
  EXPECT_NE(log.With("gkwqpv")[0].find("92 connections displaced, 0 refused"), std::string::npos);
}

TEST(ConnCap, MemoryIsTrimmedWhenAFloodHasPassed) {
  Fixture f;
  for (uint64_t s = 1; s <= 100; ++s) {
    f.admit(s, 1000, 0);
  }
  for (uint64_t s = 1; s <= 74; ++s) {
    f.book.Leave(s, kT0);
  }
  EXPECT_EQ(f.trims, 0);
  f.book.Leave(75, kT0);  // a quarter of the peak left
  EXPECT_EQ(f.trims, 1);
  for (uint64_t s = 76; s <= 100; ++s) {
    f.book.Leave(s, kT0);
  }
  EXPECT_EQ(f.trims, 1);  // too few since to be worth another
}

// Connections 1..4 hold the given bytes of a budget of 100 when the asker wants more.
TEST(ConnCap, WhoGivesWayToTheBudget) {
  struct Case {
    const char* name;
    std::vector<std::size_t> holding;  // of connections 1..4
    std::vector<uint64_t> held;        // waiting for their ACK
    uint64_t asker;
    std::size_t asked;
    bool granted;
    std::vector<uint64_t> displaced;
    std::size_t bufferedAfter;
  } cases[] = {
      {"within the budget, up to all of it", {30, 20, 10, 0}, {}, 4, 40, true, {}, 100},
      {"the one holding the most gives way", {30, 20, 10, 0}, {}, 4, 50, true, {1}, 80},
      {"never one whose message is being stored", {30, 20, 10, 0}, {1}, 4, 50, true, {2}, 90},
      {"as many as it takes", {30, 20, 10, 0}, {}, 4, 85, true, {1, 2}, 95},
      {"the asker holding the most is refused", {30, 20, 10, 0}, {}, 1, 50, false, {}, 30},
      {"the asker loses a tie", {30, 30, 10, 0}, {}, 2, 40, false, {}, 40},
      {"nobody may give way: the asker is refused", {30, 20, 10, 0}, {1, 2, 3}, 4, 50, false, {}, 60},
      {"more than the whole budget", {0, 0, 0, 0}, {}, 4, 101, false, {}, 0},
      {"a displaced connection is refused", {30, 20, 10, 0}, {}, 9, 1, false, {}, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (uint64_t s = 1; s <= 4; ++s) {
      ASSERT_TRUE(f.admit(s, 10, 0));
      ASSERT_TRUE(f.book.Reserve(s, c.holding[s - 1], 100, kT0));
    }
    for (uint64_t s : c.held) {
      f.book.MessageHeld(s);
    }
    EXPECT_EQ(f.book.Reserve(c.asker, c.asked, 100, kT0), c.granted);
    EXPECT_EQ(f.displaced, c.displaced);
    EXPECT_EQ(f.book.buffered(), c.bufferedAfter);
  }
}

// What a connection keeps or leaves goes back to the budget; a burst at the budget is logged once
// at each edge.
TEST(ConnCap, BudgetReturnsAndOneLogLinePerBurstEdge) {
  testing_support::LogCapture log;
  Fixture f;
  ASSERT_TRUE(f.admit(1, 10, 0));
  ASSERT_TRUE(f.admit(2, 10, 0));
  ASSERT_TRUE(f.book.Reserve(1, 60, 100, kT0));
  f.book.Keep(1, 10);
  f.book.Keep(1, 50);  // never more than it had
  ASSERT_TRUE(f.book.Reserve(2, 90, 100, kT0));
  EXPECT_EQ(f.book.buffered(), 100u);
  f.book.Leave(2, kT0);
  EXPECT_EQ(f.book.buffered(), 10u);

  for (uint64_t s = 3; s <= 12; ++s) {
    ASSERT_TRUE(f.admit(s, 100, 1));
    ASSERT_TRUE(f.book.Reserve(s, 80, 100, kT0 + seconds(1)));
  }
  EXPECT_EQ(f.displaced, (std::vector<uint64_t>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(log.With("hbvdqz").size(), 1u);
  EXPECT_NE(log.With("hbvdqz")[0].find("Buffered bytes limit of 100 reached"), std::string::npos);
  f.book.Leave(12, kT0 + seconds(10));
  EXPECT_TRUE(log.With("hbvdqv").empty());
  f.book.Leave(1, kT0 + seconds(11));
  ASSERT_EQ(log.With("hbvdqv").size(), 1u);
  EXPECT_NE(log.With("hbvdqv")[0].find("limit of 100 no longer reached: 9 connections displaced, 0 refused"),
            std::string::npos);
  EXPECT_EQ(f.book.buffered(), 0u);
}

TEST(ConnCap, DescriptorBoundKeepsHeadroom) {
  EXPECT_EQ(descriptorBound(0), SIZE_MAX);
  EXPECT_EQ(descriptorBound(1024), 960u);
  EXPECT_EQ(descriptorBound(100), 50u);
}

}  // namespace
}  // namespace mllp
