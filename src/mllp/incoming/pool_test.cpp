#include "mllp/incoming/pool.h"

#include <gtest/gtest.h>

namespace mllp {
namespace {

using std::chrono::seconds;
using Time = std::chrono::steady_clock::time_point;

const Time kT0{};

// A book with connections c0..c(n-1), ci last active at kT0 + i seconds.
PoolBook bookOf(int n) {
  PoolBook book;
  for (int i = 0; i < n; ++i) {
    book.Activity("c" + std::to_string(i), kT0 + seconds(i));
  }
  return book;
}

poolCom com(const std::string& id, const char* err = nullptr) {
  return poolCom{id, err ? errs::Error::New(err) : errs::Error(), false};
}

TEST(Pool, OldestOfElevenIsEvictedAtItsOwnIdleReport) {
  PoolBook book = bookOf(11);
  pcReply r = book.Inactivity(com("c0"));
  EXPECT_TRUE(r.endCom);
  EXPECT_EQ(r.message, "connection limit exceeded");
  EXPECT_EQ(book.table().size(), 10u);
}

TEST(Pool, AnotherIdleReportEvictsTheOldestAndContinues) {
  PoolBook book = bookOf(11);
  book.Message("c0", kT0 + seconds(20));  // c1 is now the oldest
  EXPECT_FALSE(book.Inactivity(com("c5")).endCom);
  EXPECT_EQ(book.table().count("c1"), 0u);
  EXPECT_EQ(book.table().at("c0").messages, 1);
  // Activity before its next idle report brings an evicted connection back.
  book.Activity("c1", kT0 + seconds(30));
  EXPECT_FALSE(book.Inactivity(com("c1")).endCom);
  EXPECT_TRUE(book.Inactivity(com("c2")).endCom);
}

TEST(Pool, ExactlyTenStayAndIdleIsNotActivity) {
  PoolBook book = bookOf(10);
  EXPECT_FALSE(book.Inactivity(com("c0", "i/o timeout")).endCom);
  EXPECT_EQ(book.table().size(), 10u);
  EXPECT_EQ(book.table().at("c0").lastActivity, kT0);
  EXPECT_EQ(*oldestConn(book.table()), "c0");
}

TEST(Pool, EndOfStreamEndsTheConnection) {
  PoolBook book = bookOf(2);
  pcReply r = book.Inactivity(com("c1", "EOF"));
  EXPECT_TRUE(r.endCom);
  EXPECT_EQ(r.message, "EOF");
  EXPECT_EQ(book.table().count("c1"), 0u);
  EXPECT_FALSE(book.Inactivity(com("c0", "connection reset by peer")).endCom);
  // A reset the reader marks as the end of the stream ends the connection at once, with its text.
  poolCom reset = com("c0", "connection reset by peer");
  reset.ended = true;
  EXPECT_EQ(book.Inactivity(reset).message, "connection reset by peer");
  EXPECT_EQ(book.table().count("c0"), 0u);
}

TEST(Pool, EmptyTableAndFreshRecords) {
  EXPECT_FALSE(oldestConn({}).has_value());
  poolCom fresh = newPoolCom();
  EXPECT_EQ(fresh.id.size(), 6u);
  EXPECT_FALSE(fresh.err);
}

}  // namespace
}  // namespace mllp
