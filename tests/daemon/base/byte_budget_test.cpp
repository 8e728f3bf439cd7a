// The process-wide byte budget: leases give their bytes back, takers that wait are
// served in order of arrival and nobody passes them, and a taker can give up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/byte_budget.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using tally::ByteBudget;
using tally::ByteLease;

TEST(ByteBudgetTest, LeasesGiveTheirBytesBack) {
  ByteBudget budget(100);
  ByteLease a = budget.try_take(60);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.bytes(), 60u);
  EXPECT_FALSE(budget.try_take(41));
  ByteLease b = budget.try_take(40);
  ASSERT_TRUE(b);
  EXPECT_EQ(budget.in_use(), 100u);
  ByteLease moved = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved-from lease holds nothing
  EXPECT_EQ(budget.in_use(), 100u);
  moved.reset();
  b = ByteLease();
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_FALSE(budget.try_take(101));
}

// A large taker that waits is not passed by smaller ones that would fit: they queue
// behind it until room is made.
TEST(ByteBudgetTest, WaitingTakersAreServedInOrderOfArrival) {
  ByteBudget budget(100);
  ByteLease held = budget.try_take(90);
  std::vector<int> order;
  std::mutex order_lock;
  std::vector<ByteLease> leases(2);
  auto taker = [&](int id, std::size_t bytes) {
    ByteLease lease = budget.take(bytes, [] { return false; }, 10ms);
    std::lock_guard lock(order_lock);
    order.push_back(id);
    leases[static_cast<std::size_t>(id)] = std::move(lease);
  };
  std::thread large(taker, 0, 80);
  std::this_thread::sleep_for(50ms);  // the large one waits first
  EXPECT_FALSE(budget.try_take(10)) << "passed a waiting taker";
  std::thread small(taker, 1, 10);
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(order_lock);
    EXPECT_TRUE(order.empty());
  }
  held.reset();  // room for both now: each gets its bytes in turn
  large.join();
  small.join();
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(leases[0].bytes() + leases[1].bytes(), 90u);
  EXPECT_EQ(budget.in_use(), 90u);
}

// A taker that gives up leaves the queue, and the one behind it is served.
TEST(ByteBudgetTest, ATakerThatGivesUpLeavesTheQueue) {
  ByteBudget budget(100);
  ByteLease held = budget.try_take(100);
  std::atomic<bool> stop{false};
  std::atomic<bool> gave_up{false};
  std::thread quitter([&] {
    ByteLease lease = budget.take(100, [&] { return stop.load(); }, 10ms);
    gave_up = !lease;
  });
  std::this_thread::sleep_for(30ms);
  std::atomic<bool> served{false};
  std::thread next([&] {
    ByteLease lease = budget.take(30, [] { return false; }, 10ms);
    served = static_cast<bool>(lease);
  });
  stop = true;
  ASSERT_TRUE(mfx::test::eventually([&] { return gave_up.load(); }));
  quitter.join();
  held.reset();
  ASSERT_TRUE(mfx::test::eventually([&] { return served.load(); }));
  next.join();
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
