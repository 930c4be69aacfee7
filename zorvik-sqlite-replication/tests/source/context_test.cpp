#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "runtime/module_context.hpp"
#include "security/security_policy.hpp"
#include "source/context.hpp"
#include "testing/env.hpp"

using namespace zorvik;
using namespace zorvik::sqlite_replication;
using zorvik::testing::TempDir;

namespace {

std::shared_ptr<RuntimeBindings> bindings(const TempDir& dir) {
  auto store = state::StateStore::open(dir / "state.db");
  EXPECT_TRUE(store);
  SqliteReplicationConfig config;
  config.source_db_path = (dir / "source.db").string();
  return std::make_shared<RuntimeBindings>(config.source_db_path, *store, "root", config, nullptr,
                                           zorvik_core::runtime::EventBus{}, 131072);
}

}  // namespace

TEST(RuntimeBindings, FromTheModuleContext) {
  TempDir dir;
  zorvik_core::RuntimeConfig runtime;
  runtime.root_topic = "zorvik/devices/d1";
  auto profile = zorvik_core::Profile::from_yaml_text("connection: {}\n");
  ASSERT_TRUE(profile);
  zorvik_core::security::SecurityPolicy security;
  security.max_payload_bytes = 4096;
  zorvik_core::runtime::EventBus bus;
  zorvik_core::ModuleContext context(runtime, *profile, security, bus, nullptr, nullptr);
  auto store = state::StateStore::open(dir / "state.db");
  ASSERT_TRUE(store);
  SqliteReplicationConfig config;
  config.source_db_path = "/data/src.db";
  config.source_alias = "shop";
  auto b = RuntimeBindings::from_context(context, config, *store);
  EXPECT_EQ(b->source_path, "/data/src.db");
  EXPECT_EQ(b->root_topic, "zorvik/devices/d1");
  EXPECT_EQ(b->max_payload_bytes, 4096u);
  EXPECT_EQ(b->config, config);
  EXPECT_EQ(b->state, *store);

  // The context's bus is the runtime's bus, not a copy with handlers of its own.
  std::string seen;
  bus.subscribe("x.y", std::make_shared<const std::function<void(std::string, nlohmann::json)>>(
                           [&](std::string topic, nlohmann::json v) { seen = topic + v.dump(); }));
  b->events.publish("x.y", nlohmann::json(1));
  EXPECT_EQ(seen, "x.y1");

  // A new context starts clear.
  EXPECT_EQ(b->current_fatal_error(), std::nullopt);
  EXPECT_FALSE(b->is_frozen());
  EXPECT_FALSE(b->is_schema_sent("t"));
  EXPECT_EQ(b->freeze_bound("t"), std::nullopt);
  EXPECT_FALSE(b->change_watcher.with([](auto& w) { return w.has_value(); }));
}

TEST(RuntimeBindings, SharedRunState) {
  TempDir dir;
  auto b = bindings(dir);
  EXPECT_TRUE(b->mark_schema_sent("t"));
  EXPECT_FALSE(b->mark_schema_sent("t"));
  EXPECT_TRUE(b->is_schema_sent("t"));
  b->clear_schema_sent();
  EXPECT_FALSE(b->is_schema_sent("t"));
  b->set_fatal_error("source went away");
  EXPECT_EQ(b->current_fatal_error(), "source went away");
  b->set_fatal_error(std::nullopt);
  EXPECT_EQ(b->current_fatal_error(), std::nullopt);
  b->set_freeze_bounds({{"a", 10}, {"b", -1}});
  EXPECT_EQ(b->freeze_bound("a"), 10);
  EXPECT_EQ(b->freeze_bound("c"), std::nullopt);
  b->clear_freeze_bounds();
  EXPECT_EQ(b->freeze_bound("a"), std::nullopt);

  // The freeze flag set on one thread is seen by another.
  std::atomic<bool> seen{false};
  b->freeze();
  std::thread([&] { seen = b->is_frozen(); }).join();
  EXPECT_TRUE(seen);
  b->unfreeze();
  EXPECT_FALSE(b->is_frozen());
}

TEST(RuntimeBindings, APoisonedLockEndsOnlyTheThreadThatTakesIt) {
  TempDir dir;
  auto b = bindings(dir);
  struct Case {
    const char* message;
    std::function<void()> poison;
    std::function<void()> take;
  };
  const std::vector<Case> cases = {
      {"fatal error lock", [&] { b->fatal_error.with([](auto&) { throw std::runtime_error("holder failed"); }); },
       [&] { (void)b->current_fatal_error(); }},
      {"telemetry freeze bounds lock",
       [&] { b->telemetry_freeze_bounds.with([](auto&) { throw std::runtime_error("holder failed"); }); },
       [&] { (void)b->freeze_bound("t"); }},
      {"change watcher lock poisoned",
       [&] { b->change_watcher.with([](auto&) { throw std::runtime_error("holder failed"); }); },
       [&] { b->change_watcher.with([](auto&) {}); }},
      {"schema sent set lock poisoned",
       [&] { b->schema_sent.with([](auto&) { throw std::runtime_error("holder failed"); }); },
       [&] { (void)b->mark_schema_sent("t"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The holder fails on a thread of its own.
    std::thread([&] { EXPECT_THROW(c.poison(), std::runtime_error); }).join();

    bool went_on = false;
    std::optional<std::string> stopped;
    std::thread taker([&] {
      stopped = run_source_thread([&] {
        c.take();
        went_on = true;
      });
    });
    taker.join();
    EXPECT_EQ(stopped, std::string(c.message));
    EXPECT_FALSE(went_on);
    // Another thread that takes the same lock ends the same way.
    std::optional<std::string> again;
    std::thread([&] { again = run_source_thread(c.take); }).join();
    EXPECT_EQ(again, std::string(c.message));
  }
  // A body that returns is not a stop; this thread and the store live on.
  EXPECT_EQ(run_source_thread([] {}), std::nullopt);
  EXPECT_TRUE(b->state->set_meta_value("still", "here"));
  b->freeze();
  EXPECT_TRUE(b->is_frozen());
}
