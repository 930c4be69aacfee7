// An owner's task threads: a stop waits for every task, one started by a
// task while it waits included, and a deadline leaves the busy ones running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

#include "common/workers.hpp"

namespace {

using namespace std::chrono_literals;

TEST(TaskThreads, JoinAllWaitsForEveryTaskAndTheTasksTheyStart) {
  zorvik::TaskThreads threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    threads.start([&, i] {
      if (i == 0)
        threads.start([&] {
          std::this_thread::sleep_for(20ms);
          done.fetch_add(1);
        });
      done.fetch_add(1);
    });
  threads.join_all();
  EXPECT_EQ(done.load(), 5);
  EXPECT_TRUE(threads.idle());
}

TEST(TaskThreads, ADeadlineLeavesABusyTaskRunningUntilItEnds) {
  zorvik::TaskThreads threads;
  std::latch release(1);
  threads.start([&] { release.wait(); });
  EXPECT_FALSE(threads.join_until(std::chrono::steady_clock::now() + 10ms));
  EXPECT_FALSE(threads.idle());
  release.count_down();
  EXPECT_TRUE(threads.join_until(std::chrono::steady_clock::now() + 60s));
  EXPECT_TRUE(threads.idle());
}

}  // namespace
