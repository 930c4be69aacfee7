// The engine object: its workers' health and stop (and the agent's outbox
// drainer's beside it), and the held-poll sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "ota/engine/engine_fixture.hpp"

namespace {

using zorvik_agent::ota::engine::OtaEngine;
using namespace std::chrono_literals;

class EngineCore : public zorvik_agent::testing::EngineTest {};

TEST_F(EngineCore, HealthNamesTheFirstWorkerThatDidNotStartAndStopIsRepeatable) {
  // The outbox's drainer is the agent's, not the engine's: it answers for itself.
  auto health = drainer_.health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(), "outbox drainer worker did not start");
  start_outbox_drainer();
  EXPECT_TRUE(drainer_.health());

  health = engine_->managed_health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(), "window timer worker did not start");
  engine_->start_window_timer();
  engine_->start_held_poll_timer();
  EXPECT_TRUE(engine_->managed_health());

  engine_->stop();
  engine_->stop();
  ASSERT_TRUE(engine_->wait_quiet(30s));
  health = engine_->managed_health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(), "window timer worker exited during managed startup");
  drainer_.stop();
  drainer_.stop();
  health = drainer_.health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(), "outbox drainer worker exited during managed startup");
}

TEST_F(EngineCore, HealthNamesTheHeldPollWhenOnlyItIsMissing) {
  engine_->start_window_timer();
  auto health = engine_->managed_health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(), "held poll worker did not start");
  engine_->start_held_poll_timer();
  EXPECT_TRUE(engine_->managed_health());
}

TEST(HeldPollInterval, ReadFromTheEnvironmentWithUnitsElseHalfAnHour) {
  struct Case {
    std::optional<std::string> text;
    std::chrono::nanoseconds interval;
  };
  for (const auto& c :
       {Case{"10s", 10s}, Case{"1h 30m", 5400s}, Case{std::nullopt, 1800s}, Case{"soon", 1800s}, Case{"", 1800s}}) {
    SCOPED_TRACE(c.text.value_or("(unset)"));
    zorvik::testing::ScopedEnv env;
    if (c.text)
      env.set("OTA_HELD_REENUM_INTERVAL", *c.text);
    else
      env.unset("OTA_HELD_REENUM_INTERVAL");
    EXPECT_EQ(zorvik_agent::ota::config::held_reenum_interval_from_env(), c.interval);
  }
}

TEST(HeldPollSleep, IntervalPlusAJitterBelowATenth) {
  EXPECT_EQ(OtaEngine::held_poll_sleep(10s, "dev-1", 1'700'000'000), 10s);  // spread 1: no jitter
  EXPECT_EQ(OtaEngine::held_poll_sleep(1500ms, "dev-1", 1'700'000'000), 1500ms);
  for (std::uint64_t t = 1'700'000'000; t < 1'700'000'050; ++t) {
    const auto sleep = OtaEngine::held_poll_sleep(1800s, "dev-1", t);
    EXPECT_GE(sleep, 1800s);
    EXPECT_LE(sleep, 1979s);
  }
}

}  // namespace
