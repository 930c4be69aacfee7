// The engine object: its workers' health and stop, and the held-poll sleep.
#include <gtest/gtest.h>

#include <chrono>

#include "engine_fixture.hpp"

namespace {

using zorvik_agent::ota::engine::OtaEngine;
using namespace std::chrono_literals;

class EngineCore : public zorvik_agent::testing::EngineTest {};

TEST_F(EngineCore, HealthNamesTheFirstWorkerThatDidNotStartAndStopIsRepeatable) {
  auto health = engine_->managed_health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(), "outbox drainer worker did not start");

  engine_->start_outbox_drainer();
  health = engine_->managed_health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(), "window timer worker did not start");

  engine_->stop();
  engine_->stop();
  ASSERT_TRUE(engine_->wait_quiet(30s));
  health = engine_->managed_health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(), "outbox drainer worker exited during managed startup");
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
