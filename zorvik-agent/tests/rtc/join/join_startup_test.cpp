// The join service in the agent as a real program against a real broker:
// its filter is in place before the first connection, an agent that never
// joined has loaded no GStreamer library, and stopping the agent (the OTA
// module's stop) unsubscribes the filter.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>

#include "common/fs.hpp"
#include "testing/agent_program.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"

using namespace std::chrono_literals;
using namespace zorvik::testing;

namespace {

constexpr const char* kFilter = "/zorvik/dev-1/rtc/control/#";

// Whether the process has a handler for `sig` (its SigCgt mask).
bool catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigCgt:")) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

struct Agent {
  Agent(const MosquittoBroker& broker, const std::string& sections) : program(broker, {.sections = sections}) {}
  AgentProgram program;
  BackgroundProcess& process = program.process();
};

TEST(RtcJoinInTheAgent, SubscribesBeforeConnectingAndUnsubscribesWhenStopped) {
  auto started = MosquittoBroker::start();
  ASSERT_TRUE(started) << started.error().render();
  auto& broker = **started;
  Agent agent(broker, "rtc:\n  default_room: lobby\n");
  ASSERT_TRUE(broker.wait_for_log(kFilter, 30s)) << agent.process.err();
  ASSERT_TRUE(agent.process.wait_for_err("mqtt session established", 1, 30s)) << agent.process.err();
  const std::string err = agent.process.err();
  const auto subscribed = err.find("subscribed rtc/control/# (join) filter=" + std::string(kFilter));
  ASSERT_NE(subscribed, std::string::npos) << err;
  EXPECT_LT(subscribed, err.find("mqtt session established")) << err;
  // The broker has it from the first session.
  const std::string log = broker.log();
  const std::string before = log.substr(0, log.find(kFilter));
  EXPECT_EQ(before.find("New client connected"), before.rfind("New client connected")) << log;

  std::ifstream maps("/proc/" + std::to_string(agent.process.pid()) + "/maps");
  const std::string mapped{std::istreambuf_iterator<char>(maps), {}};
  ASSERT_FALSE(mapped.empty());
  EXPECT_EQ(mapped.find("libgst"), std::string::npos);

  // Stopped once its main loop takes the signal: the modules' stop, the OTA
  // module's included.
  ASSERT_TRUE(eventually([&] { return catches(agent.process.pid(), SIGINT); }, 60s)) << agent.process.err();
  agent.process.signal(SIGINT);
  ASSERT_TRUE(agent.process.wait_exit(60s)) << agent.process.err();
  const std::string after = broker.log();
  const auto unsubscribe = after.find("Received UNSUBSCRIBE from dev-1");
  ASSERT_NE(unsubscribe, std::string::npos) << agent.process.err();
  EXPECT_NE(after.find(kFilter, unsubscribe), std::string::npos) << after;
}

TEST(RtcJoinInTheAgent, WithoutModulesTheFilterIsNeverSubscribed) {
  auto started = MosquittoBroker::start();
  ASSERT_TRUE(started) << started.error().render();
  auto& broker = **started;
  Agent agent(broker, "");
  // The configuration topic is subscribed in the first session, where the
  // join filter would be.
  ASSERT_TRUE(broker.wait_for_log("/zorvik/dev-1/config/desired", 30s)) << agent.process.err();
  EXPECT_EQ(broker.log().find(kFilter), std::string::npos) << broker.log();
  EXPECT_EQ(agent.process.err().find("subscribed rtc/control/# (join)"), std::string::npos);
}

}  // namespace
