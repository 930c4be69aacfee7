#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "common/owned_thread.hpp"

namespace {

// A thread stopping itself is kept, not waited for; the owner's next call
// from another thread joins it.
TEST(KeptThread, AThreadThatStopsItselfIsJoinedByTheNextCallElsewhere) {
  zorvik::KeptThread kept;
  std::atomic<bool> finished{false};
  std::promise<void> go;
  std::promise<void> handed;
  auto handed_over = handed.get_future();
  std::jthread worker;
  worker = std::jthread(
      [&kept, &worker, &finished, ready = go.get_future(), handed = std::move(handed)](std::stop_token) mutable {
        ready.wait();
        kept.keep(zorvik::stop_and_join(std::move(worker)));  // the caller is this thread
        handed.set_value();
        finished = true;
      });
  go.set_value();
  handed_over.wait();
  kept.keep({});
  EXPECT_TRUE(finished.load());
}

// An owner destroyed on its own kept thread lets that thread go instead of
// joining itself (which would throw and end the process).
TEST(KeptThread, AnOwnerDestroyedOnTheKeptThreadLetsItGo) {
  auto kept = std::make_shared<zorvik::KeptThread>();
  std::promise<void> go;
  std::promise<void> done;
  auto finished = done.get_future();
  std::jthread t;
  t = std::jthread([&t, &kept, owner = kept, ready = go.get_future(), done = std::move(done)](std::stop_token) mutable {
    ready.wait();
    owner->keep(zorvik::stop_and_join(std::move(t)));
    kept.reset();
    owner.reset();  // the last owner goes on the kept thread
    done.set_value();
  });
  go.set_value();
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(15)), std::future_status::ready);
}

}  // namespace
