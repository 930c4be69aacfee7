#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "runtime/event_bus.hpp"
#include "runtime/storage.hpp"

using namespace zorvik_core::runtime;

namespace {

// "k7" and the like. Wherever GCC 12 inlines the concatenation it warns
// falsely (-Wrestrict); the pragma here covers every such call site.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string numbered(const char* prefix, int n) {
  return prefix + std::to_string(n);
}
#pragma GCC diagnostic pop

struct Store {
  std::shared_ptr<MemoryStorage> inner = std::make_shared<MemoryStorage>();
  QuotaStorage quota;
  explicit Store(StorageLimits limits = {}) : quota(inner, limits) {}
};

TEST(MemoryStorage, ValuesAndListsAreSeparate) {
  MemoryStorage m;
  ASSERT_TRUE(m.put("b", "k", "v1"));
  ASSERT_TRUE(m.put("b", "k", "v2"));
  EXPECT_EQ(m.get("b", "k"), "v2");
  EXPECT_EQ(m.get("b", "other"), std::nullopt);
  EXPECT_EQ(m.get("nope", "k"), std::nullopt);
  EXPECT_TRUE(m.list("b").empty());
  auto k0 = m.append("b", "x");
  auto k1 = m.append("b", std::string("\0y", 2));
  ASSERT_TRUE(k0 && k1);
  EXPECT_TRUE(k0->ends_with("-0")) << *k0;
  EXPECT_TRUE(k1->ends_with("-1")) << *k1;
  EXPECT_EQ(m.list("b"), (std::vector<std::string>{"x", std::string("\0y", 2)}));
  EXPECT_EQ(m.get("b", *k0), std::nullopt);
  // Names are used as given: no trimming, no case folding.
  ASSERT_TRUE(m.put(" b", "k", "spaced"));
  EXPECT_EQ(m.get("b", "k"), "v2");
  EXPECT_EQ(m.get("B", "k"), std::nullopt);

  EXPECT_EQ(m.put(" ", "k", "v").error().render(), "bucket and key are required");
  EXPECT_EQ(m.put("b", "\t", "v").error().render(), "bucket and key are required");
  EXPECT_EQ(m.append("", "v").error().render(), "bucket is required");
}

TEST(QuotaStorage, ItemLimitInclusive) {
  Store s;
  EXPECT_TRUE(s.quota.put("b", "k", std::string(16384, 'x')));
  EXPECT_EQ(s.quota.put("b", "k2", std::string(16385, 'x')).error().render(), "payload exceeds security limit");
  EXPECT_EQ(s.quota.append("b", std::string(16385, 'x')).error().render(), "payload exceeds security limit");
  EXPECT_EQ(s.quota.used_bytes(), 16384u);
}

TEST(QuotaStorage, ReplacementIsCredited) {
  Store s;
  ASSERT_TRUE(s.quota.put("b", "k", std::string(100, 'x')));
  ASSERT_TRUE(s.quota.put("b", "k", std::string(50, 'y')));
  EXPECT_EQ(s.quota.used_bytes(), 50u);
  EXPECT_EQ(s.quota.get("b", "k"), std::string(50, 'y'));
}

TEST(QuotaStorage, BucketEntryLimitCountsBothKinds) {
  Store s;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(s.quota.put("b", numbered("k", i), "v"));
  for (int i = 0; i < 56; ++i) ASSERT_TRUE(s.quota.append("b", "e"));
  EXPECT_EQ(s.quota.put("b", "new", "v").error().render(), "storage bucket entry limit exceeded");
  EXPECT_EQ(s.quota.append("b", "e").error().render(), "storage bucket entry limit exceeded");
  EXPECT_TRUE(s.quota.put("b", "k7", "replaced"));
  EXPECT_TRUE(s.quota.put("other", "k", "v"));  // limits are per bucket
  EXPECT_EQ(s.inner->list("b").size(), 56u);
  EXPECT_EQ(s.inner->get("b", "new"), std::nullopt);
}

TEST(QuotaStorage, TotalLimitInclusive) {
  Store s;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s.quota.put("b", numbered("k", i), std::string(16384, 'x')));
  EXPECT_EQ(s.quota.used_bytes(), 131072u);
  EXPECT_EQ(s.quota.put("b", "more", "x").error().render(), "storage quota exceeded");
  EXPECT_EQ(s.quota.append("c", "x").error().render(), "storage quota exceeded");
  EXPECT_TRUE(s.quota.put("b", "k0", std::string(16384, 'y')));  // same size
  EXPECT_TRUE(s.quota.put("b", "k1", "small"));                  // lowers the total
  EXPECT_EQ(s.quota.used_bytes(), 131072u - 16384u + 5u);
  EXPECT_EQ(s.inner->get("b", "more"), std::nullopt);
}

TEST(QuotaStorage, RefusalsChangeNothing) {
  Store s(StorageLimits{10, 10, 2});
  // Limits are checked before the inner store's own argument checks.
  EXPECT_EQ(s.quota.put(" ", "k", std::string(11, 'x')).error().render(), "payload exceeds security limit");
  EXPECT_EQ(s.quota.put(" ", "k", "x").error().render(), "bucket and key are required");
  EXPECT_EQ(s.quota.append(" ", "x").error().render(), "bucket is required");
  EXPECT_EQ(s.quota.used_bytes(), 0u);
  ASSERT_TRUE(s.quota.put("b", "k", "12345"));
  ASSERT_TRUE(s.quota.append("b", "12345"));
  EXPECT_EQ(s.quota.used_bytes(), 10u);
  EXPECT_EQ(s.quota.put("b", "k", "123456").error().render(), "storage quota exceeded");
  EXPECT_EQ(s.quota.get("b", "k"), "12345");
}

TEST(QuotaStorage, ConcurrentWritersNeverOvershoot) {
  Store s(StorageLimits{1000, 10, 1000});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) (void)s.quota.put(numbered("b", t), std::to_string(i), "0123456789");
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.quota.used_bytes(), 1000u);
  std::size_t stored = 0;
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 50; ++i) stored += s.inner->get(numbered("b", t), std::to_string(i)).has_value();
  EXPECT_EQ(stored, 100u);
}

TEST(EventBus, ExactTopicsOrderedIndependentCopies) {
  EventBus bus;
  EventBus shared = bus;  // copies refer to the same bus
  std::vector<std::string> seen;
  shared.subscribe("ota.status", std::make_shared<const std::function<void(std::string, nlohmann::json)>>(
                                     [&](std::string topic, nlohmann::json v) {
                                       v["mutated"] = true;
                                       seen.push_back("first:" + topic + ":" + v.dump());
                                     }));
  bus.subscribe("ota.status", std::make_shared<const std::function<void(std::string, nlohmann::json)>>(
                                  [&](std::string, nlohmann::json v) { seen.push_back("second:" + v.dump()); }));
  bus.publish("ota.status", {{"n", 1}});
  bus.publish("ota.status.", {{"n", 2}});
  bus.publish("OTA.status", {{"n", 3}});
  bus.publish("nobody", nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{R"(first:ota.status:{"mutated":true,"n":1})", R"(second:{"n":1})"}));
}

TEST(EventBus, HandlerMayPublishAgain) {
  EventBus bus;
  int depth = 0;
  bus.subscribe(
      "a", std::make_shared<const std::function<void(std::string, nlohmann::json)>>([&](std::string, nlohmann::json v) {
        ++depth;
        if (v.get<int>() < 3) bus.publish("a", v.get<int>() + 1);
      }));
  bus.publish("a", 1);
  EXPECT_EQ(depth, 3);
}

}  // namespace
