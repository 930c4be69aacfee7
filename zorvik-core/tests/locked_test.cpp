#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/locked.hpp"

namespace {

using zorvik::Locked;
using zorvik::LockPoisoned;

TEST(Locked, AHolderThatThrowsPoisonsTheLockForEveryLaterTaker) {
  Locked<std::map<std::string, int>> counts{"counts lock poisoned"};
  counts.with([](auto& m) { m["a"] = 1; });
  EXPECT_EQ(counts.get().at("a"), 1);
  EXPECT_FALSE(counts.poisoned());

  // Half-changed, then failed: on another thread, as a worker would.
  std::thread([&] {
    EXPECT_THROW(counts.with([](auto& m) {
      m["b"] = 2;
      throw std::runtime_error("holder failed");
    }),
                 std::runtime_error);
  }).join();
  EXPECT_TRUE(counts.poisoned());

  for (auto take : std::initializer_list<void (*)(Locked<std::map<std::string, int>>&)>{
           [](auto& l) { (void)l.get(); },
           [](auto& l) { l.set({}); },
           [](auto& l) { l.with([](auto&) {}); },
           [](auto& l) { std::as_const(l).with([](const auto&) {}); },
       }) {
    try {
      take(counts);
      ADD_FAILURE() << "a poisoned lock was taken";
    } catch (const LockPoisoned& e) {
      EXPECT_STREQ(e.what(), "counts lock poisoned");
    }
  }
}

TEST(Locked, AReaderThatThrowsLeavesTheLockUsable) {
  const Locked<int> value{"value lock", 7};
  EXPECT_THROW(value.with([](const int&) -> int { throw std::runtime_error("reader failed"); }),
               std::runtime_error);
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(value.get(), 7);
}

TEST(Locked, WithReturnsWhatTheBodyReturnsAndSetReplaces) {
  Locked<std::string> text{"text lock"};
  text.set("abc");
  EXPECT_EQ(text.with([](std::string& s) { return s.size(); }), 3u);
  text.with([](std::string& s) { s += "d"; });
  EXPECT_EQ(text.get(), "abcd");
}

}  // namespace
