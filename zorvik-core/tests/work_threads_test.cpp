// Work threads: a join waits for the whole of each thread's end, what its
// work held and its thread-local state included, for threads started while
// it waits too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/work_threads.hpp"

namespace {

using namespace std::chrono_literals;

std::atomic<int> g_ended{0};

// Its destructor runs only as the thread's thread-local state is torn down,
// after the work has returned.
struct AtThreadEnd {
  ~AtThreadEnd() {
    std::this_thread::sleep_for(50ms);
    g_ended.fetch_add(1);
  }
};
thread_local std::unique_ptr<AtThreadEnd> t_at_end;

// A capture whose destructor takes its time.
struct SlowRelease {
  explicit SlowRelease(std::atomic<int>* counter) : released(counter) {}
  SlowRelease(const SlowRelease&) = delete;
  std::atomic<int>* released;
  ~SlowRelease() {
    std::this_thread::sleep_for(50ms);
    released->fetch_add(1);
  }
};

TEST(WorkThreads, AJoinWaitsForCapturesAndThreadLocalStateOfEveryThread) {
  g_ended = 0;
  std::atomic<int> released{0};
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    auto capture = std::make_shared<SlowRelease>(&released);
    zorvik::spawn_work_thread([capture, i, &released] {
      t_at_end = std::make_unique<AtThreadEnd>();
      // One of them starts another while the join may already wait.
      if (i == 0)
        zorvik::spawn_work_thread(
            [keep = std::make_shared<SlowRelease>(&released)] { t_at_end = std::make_unique<AtThreadEnd>(); });
    });
  }
  zorvik::join_work_threads();
  EXPECT_EQ(released.load(), kThreads + 1);
  EXPECT_EQ(g_ended.load(), kThreads + 1);
  // Nothing left: a second join returns at once.
  zorvik::join_work_threads();
}

}  // namespace
