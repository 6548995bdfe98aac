/*
 * Checks the mailbox's order, deadline, wake-up and shut behaviour, with a second thread where a
 * post or a shut from outside must release the taker. Those threads capture the mailbox by
 * reference, so each test joins its thread before the mailbox goes out of scope.
 */
#include "cloud/mailbox/mailbox.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace mailbox {
namespace {

using namespace std::chrono_literals;

TEST(Mailbox, TakesInPostingOrderAndGroupsWhatIsWaiting) {
  Mailbox<int> box;
  box.Post(1);
  box.Post(2);
  box.Post(3);
  EXPECT_EQ(box.Take(), 1);
  std::deque<int> rest = box.TakeAll();
  EXPECT_EQ(rest, (std::deque<int>{2, 3}));
}

TEST(Mailbox, TakeUntilGivesNothingAtTheDeadline) {
  Mailbox<int> box;
  EXPECT_EQ(box.TakeUntil(Mailbox<int>::Clock::now() + 5ms), std::nullopt);
}

TEST(Mailbox, WakesAWaitingTakerFromAnotherThread) {
  Mailbox<std::string> box;
  std::thread poster([&] { box.Post("hello"); });
  EXPECT_EQ(box.Take(), "hello");
  poster.join();
}

TEST(Mailbox, ShutKeepsWhatWasPostedAndRefusesLaterPosts) {
  std::vector<int> refused;
  Mailbox<int> box([&](int& late) { refused.push_back(late); });
  box.Post(1);
  box.Shut();
  // The refusal handler runs inside this Post, on the calling thread, so `refused` can be read
  // right afterwards without a lock.
  box.Post(2);
  EXPECT_EQ(refused, std::vector<int>{2});
  EXPECT_EQ(box.TakeAll(), std::deque<int>{1});
  // Shut and empty: takers return at once instead of waiting for ever.
  EXPECT_TRUE(box.TakeAll().empty());
  EXPECT_EQ(box.Take(), std::nullopt);
}

// Items come during the look, after it (the taker has gone to sleep), and then the shut.
TEST(Mailbox, ATakerThatLooksBeforeSleepingTakesEveryItemAndEndsAtShut) {
  Mailbox<int> box;
  std::thread poster([&] {
    box.Post(1);
    std::this_thread::sleep_for(20ms);
    box.Post(2);
    std::this_thread::sleep_for(20ms);
    box.Shut();
  });
  std::deque<int> taken;
  // An empty result means shut and drained, so it can end the loop. A pause in posting cannot,
  // since TakeAll sleeps on after its 5 ms look.
  for (std::deque<int> got = box.TakeAll(5ms); !got.empty(); got = box.TakeAll(5ms)) {
    taken.insert(taken.end(), got.begin(), got.end());
  }
  EXPECT_EQ(taken, (std::deque<int>{1, 2}));
  poster.join();
}

TEST(Mailbox, ShutReleasesAWaitingTaker) {
  Mailbox<int> box;
  std::thread shutter([&] { box.Shut(); });
  // Holds whether Shut runs before or during this Take: the wait tests the shut flag itself, so an
  // early notification is not missed.
  EXPECT_EQ(box.Take(), std::nullopt);
  shutter.join();
}

}  // namespace
}  // namespace mailbox
