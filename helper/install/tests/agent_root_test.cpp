// The built agent run as the user of a freshly made install root, with that
// root as its state root and the job's umask, until it has connected: it
// leaves only entries the layout knows, each owner-only, and the next
// opening of the layout passes.
#include <signal.h>

#include <gmock/gmock.h>

#include "install_fixture.hpp"
#include "testing/background_process.hpp"
#include "testing/mosquitto_broker.hpp"

namespace zorvik::lumbra::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(InstallFixture, AgentRunInAFreshRootLeavesOnlyKnownEntries) {
  auto started = zorvik::testing::MosquittoBroker::start();
  ASSERT_TRUE(started) << started.error().render();
  auto& broker = **started;
  install();

  // What the helper puts in place before it starts the agent: the device's
  // certificate and key, and a profile naming them.
  put(root_ / "certs" / "device.crt", zorvik::testing::read_all(broker.client_cert_path()));
  put(root_ / "certs" / "device.key", zorvik::testing::read_all(broker.client_key_path()));
  put(root_ / "config" / "profile.yaml",
      "name: local\nplatform: darwin\nconnection:\n  transport: mqtt\n  server_url: " + broker.url() +
          "\n  device_id: dev-1\n  root_topic: /zorvik/dev-1\n  mqtt:\n    keep_alive: 30s\n    tls:\n"
          "      client_cert_path: " +
          (root_ / "certs" / "device.crt").string() +
          "\n      client_key_path: " + (root_ / "certs" / "device.key").string() + "\n");

  zorvik::testing::TempDir out;
  const auto agent = out.path() / "zorvik-agent";
  fs::copy_file(zorvik::testing::bin_path("zorvik-agent"), agent);
  fs::permissions(out.path(), fs::perms(0755));
  zorvik::testing::BackgroundProcess run({
      .args = {"/usr/bin/setpriv", "--reuid=zorvik-test", "--regid=zorvik-test", "--clear-groups", "/bin/sh", "-c",
               "umask 077 && exec \"$0\" --client \"$1\"", agent.string(),
               (root_ / "config" / "profile.yaml").string()},
      .env = {{"ZORVIK_ROOT", root_.string()},
              {"ZORVIK_DATA_DIR", std::nullopt},
              {"HOME", home_.string()},
              {"NO_COLOR", "1"},
              {"ZORVIK_LOG_FILE", std::nullopt}},
      .cwd = home_,
      .out = out.path() / "agent.out",
      .err = out.path() / "agent.err",
  });
  ASSERT_TRUE(broker.wait_for_log("Received PUBLISH from dev-1", 60s)) << run.err();
  run.signal(SIGINT);
  ASSERT_TRUE(run.wait_exit(60s)) << run.err();

  std::vector<std::string> unknown;
  for (const auto& e : fs::directory_iterator(root_)) {
    const auto name = e.path().filename().string();
    if (!LayoutName::allowed().contains(name)) unknown.push_back(name);
  }
  EXPECT_THAT(unknown, ::testing::IsEmpty());
  EXPECT_TRUE(fs::exists(root_ / ".layout_v2"));
  EXPECT_EQ(withLayout(false, [](InstallLayout&) { return std::string("opened"); }), "opened") << run.err();
}

}  // namespace
}  // namespace zorvik::lumbra::testing
