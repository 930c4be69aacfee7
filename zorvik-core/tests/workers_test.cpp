// The thread kit: an owned worker is stopped through its channel and joined,
// tasks are joined once they end, and the pool holds its posters back at its
// bound and drops what is still queued at its stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <unistd.h>

#include "common/workers.hpp"
#include "testing/eventually.hpp"

namespace {

using namespace std::chrono_literals;
using zorvik::testing::eventually;

zorvik::Deadline in(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

// How many of this process's threads have `name` now.
int threads_named(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream file(it->path() / "comm");
    std::string comm;
    std::getline(file, comm);
    n += comm == name;
  }
  return n;
}

TEST(OwnedWorker, AStopEndsItsWaitAndTheJoinLeavesNoThread) {
  zorvik::OwnedWorker worker;
  std::atomic<bool> woke{false};
  EXPECT_FALSE(worker.started());
  ASSERT_TRUE(
      worker.start([&](zorvik::StopChannel& stop) { woke = stop.receive_for(1h); }, "kit-worker-with-a-long-name"));
  EXPECT_FALSE(worker.start([](zorvik::StopChannel&) {}));
  // The name is cut to what the kernel keeps.
  ASSERT_TRUE(eventually([] { return threads_named("kit-worker-with") == 1; }));
  EXPECT_FALSE(worker.finished());
  worker.stop_and_join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(worker.finished());
  EXPECT_EQ(threads_named("kit-worker-with"), 0);
}

TEST(OwnedWorker, ItsDestructionStopsAndJoins) {
  std::atomic<bool> ended{false};
  {
    zorvik::OwnedWorker worker;
    worker.start([&](zorvik::StopChannel& stop) {
      (void)stop.receive_for(1h);
      ended = true;
    });
  }
  EXPECT_TRUE(ended);
}

TEST(TaskThreads, AJoinWaitsForEveryTaskAndADeadlineForNone) {
  zorvik::TaskThreads tasks;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i)
    tasks.start(
        [released, &done] {
          released.wait();
          ++done;
        },
        "kit-task");
  EXPECT_FALSE(tasks.idle());
  EXPECT_FALSE(tasks.join_until(in(20ms)));
  release.set_value();
  EXPECT_TRUE(tasks.join_until(in(60s)));
  EXPECT_TRUE(tasks.idle());
  EXPECT_EQ(done, 3);
  EXPECT_EQ(threads_named("kit-task"), 0);
}

TEST(WorkPool, APostWaitsForRoomAndTheStopDropsWhatIsQueued) {
  zorvik::Activity activity;
  zorvik::WorkPool pool(1, 2, activity, "kit", "kit_pool");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  std::promise<void> first_taken;
  ASSERT_TRUE(pool.post([&, released] {
    first_taken.set_value();
    released.wait();
    ++ran;
  }));
  first_taken.get_future().wait();
  // One in hand, two queued: the pool is full.
  ASSERT_TRUE(pool.post([&] { ++ran; }));
  ASSERT_TRUE(pool.post([&] { ++ran; }));
  std::atomic<bool> fourth_posted{false};
  std::thread poster([&] { fourth_posted = pool.post([&] { ++ran; }); });
  EXPECT_EQ(activity.live(), 3u);
  EXPECT_FALSE(fourth_posted);
  // The stop refuses the waiting poster and drops the two queued items; the
  // one in hand finishes.
  std::thread stopper([&] { EXPECT_EQ(pool.stop(in(60s)), 2u); });
  ASSERT_TRUE(eventually([&] { return activity.live() == 1; }));
  release.set_value();
  stopper.join();
  poster.join();
  EXPECT_FALSE(fourth_posted);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(activity.wait_zero(in(60s)));
  EXPECT_FALSE(pool.post([] {}));
}

}  // namespace
