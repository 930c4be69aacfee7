// The agent started over MQTT with no HTTP request to make: as a real program
// against a real broker, it has not loaded libcurl nor read the root bundle
// once connected and running.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/fs.hpp"
#include "testing/background_process.hpp"
#include "testing/env.hpp"
#include "testing/file_opens.hpp"
#include "testing/mosquitto_broker.hpp"

using namespace std::chrono_literals;
using namespace zorvik::testing;

namespace {

TEST(AgentOverMqttOnly, HasNeitherLoadedLibcurlNorReadTheRootBundle) {
  auto started = MosquittoBroker::start();
  ASSERT_TRUE(started) << started.error().render();
  auto& broker = **started;
  TempDir tmp;
  auto roots = tmp.write("roots.pem", zorvik::read_file(broker.ca_cert_path()).value());
  FileOpens opens(roots);
  ASSERT_TRUE(opens.watching());
  auto profile = tmp.write("profile.yaml", "name: local\nplatform: darwin\nconnection:\n  transport: mqtt\n  server_url: " +
                                               broker.url() +
                                               "\n  device_id: dev-1\n  root_topic: /zorvik/dev-1\n  mqtt:\n    tls:\n"
                                               "      client_cert_path: " +
                                               broker.client_cert_path().string() +
                                               "\n      client_key_path: " + broker.client_key_path().string() + "\n");
  BackgroundProcess agent({{bin_path("zorvik-agent").string(), "--client", profile.string()},
                           {{"ZORVIK_ROOT", (tmp / "root").string()},
                            {"NO_COLOR", "1"},
                            {"ZORVIK_LOG_FILE", std::nullopt},
                            {"SSL_CERT_FILE", roots.string()}},
                           tmp.path(),
                           tmp / "agent.out",
                           tmp / "agent.err"});
  // Connected, subscribed, and its first message sent.
  ASSERT_TRUE(agent.wait_for_err("mqtt session established", 1, 30s)) << agent.err();
  ASSERT_TRUE(broker.wait_for_log("Received PUBLISH from dev-1", 30s)) << agent.err();

  std::ifstream maps("/proc/" + std::to_string(agent.pid()) + "/maps");
  std::string mapped{std::istreambuf_iterator<char>(maps), {}};
  ASSERT_FALSE(mapped.empty());
  EXPECT_EQ(mapped.find("libcurl"), std::string::npos);
  EXPECT_EQ(opens.count(), 0);
}

}  // namespace
