// From a seeded root to a running agent: the helper seeds data/state.db,
// writes the agent job for the launcher in slots/ and bootstraps it through
// the launchctl stand-in; the launcher becomes slot a's agent in the same
// process. Then the real agent, started the same way, migrates the seeded
// file and keeps its row.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/sqlite.hpp"
#include "install/launchd_jobs.hpp"
#include "install/state_seed.hpp"
#include "job_domain_fixture.hpp"
#include "store/migrations.hpp"
#include "testing/mosquitto_broker.hpp"

namespace zorvik::lumbra::testing {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::read_all;

class AgentJobTest : public JobDomainFixture {
 protected:
  // An executable of the test user at `path`.
  void placeProgram(const fs::path& path, const std::string& content) const { put(path, content, fs::perms(0755)); }

  std::string inJobDomain(const std::function<std::string(const LumbraEnvironment&)>& fn) const {
    return asTestUser([&] { return fn(jobs()); });
  }
};

TEST_F(AgentJobTest, TheJobRunsTheLauncherWhichBecomesTheSeededSlotsAgent) {
  auto started = zorvik::testing::MosquittoBroker::start();
  ASSERT_TRUE(started) << started.error().render();
  auto& broker = **started;
  install();
  const auto profile = root_ / "config/profile.yaml";
  ASSERT_EQ(withLayout(false,
                       [&](InstallLayout& layout) {
                         seedStateDatabase(layout);
                         fs::create_directory(root_ / "slots/a");
                         return std::string("ok");
                       }),
            "ok");
  placeProgram(root_ / "slots/zorvik-launcher", read_all(zorvik::testing::bin_path("zorvik-launcher")));
  const auto agent = root_ / "slots/a/zorvik-agent";
  placeProgram(agent, "#!/bin/sh\nd=" + out_.string() +
                          "\nprintf '%s\\n' \"$0\" \"$@\" > $d/args\n"
                          "printf '%s|%s|%s\\n' \"$ZORVIK_LAUNCHER_SUPERVISED\" \"${ZORVIK_BOOT_COUNTED-unset}\" "
                          "\"$ZORVIK_ROOT\" > $d/env\n"
                          "echo $$ > $d/pid.tmp && mv $d/pid.tmp $d/pid\nexec sleep 300\n");

  const std::string label = AgentLabel::agent();
  ASSERT_EQ(inJobDomain([&](const LumbraEnvironment& env) {
              writeControlPlist(
                  env, label, {(root_ / "slots/zorvik-launcher").string(), "--client", profile.string()},
                  {{"ZORVIK_ROOT", root_.string()}, {"ZORVIK_LOG_FILE", (root_ / "logs/zorvik-agent.log").string()}},
                  true, std::nullopt, 63, true, (root_ / "scratch").string(), 30);
              reloadService(env, label);
              return std::string("ok");
            }),
            "ok");
  ASSERT_TRUE(zorvik::testing::eventually([&] { return fs::exists(out_ / "pid"); }, 30s));
  const std::string pid = read_all(out_ / "pid");
  EXPECT_EQ(inJobDomain([&](const LumbraEnvironment& env) {
              const auto probe = probeService(env, label);
              return probe.state + " " + std::to_string(probe.pid.value_or(0)) + "\n";
            }),
            "running " + pid);
  EXPECT_EQ(read_all(out_ / "args"), agent.string() + "\n--client\n" + profile.string() + "\n");
  EXPECT_EQ(read_all(out_ / "env"), "1|unset|" + root_.string() + "\n");

  // The real agent in slot a, with what the helper puts beside it.
  placeProgram(agent, read_all(zorvik::testing::bin_path("zorvik-agent")));
  put(root_ / "certs/device.crt", read_all(broker.client_cert_path()));
  put(root_ / "certs/device.key", read_all(broker.client_key_path()));
  put(profile, "name: local\nplatform: darwin\nconnection:\n  transport: mqtt\n  server_url: " + broker.url() +
                   "\n  device_id: dev-1\n  root_topic: /zorvik/dev-1\n  mqtt:\n    keep_alive: 30s\n    tls:\n"
                   "      client_cert_path: " +
                   (root_ / "certs/device.crt").string() +
                   "\n      client_key_path: " + (root_ / "certs/device.key").string() + "\n");
  const std::string target = "gui/" + std::to_string(::getpwnam("zorvik-test")->pw_uid) + "/" + label;
  ASSERT_EQ(inJobDomain([&](const LumbraEnvironment& env) {
              requireService(env, {"kickstart", "-k", target}, false, label);
              return std::string("ok");
            }),
            "ok");
  ASSERT_TRUE(broker.wait_for_log("Received PUBLISH from dev-1", 60s)) << read_all(root_ / "logs/zorvik-agent.log");
  ASSERT_EQ(inJobDomain([&](const LumbraEnvironment& env) {
              requireService(env, {"bootout", target}, false, label);
              return probeService(env, label).state;
            }),
            "stopped");

  auto db = zorvik::sqlite::Database::open(root_ / "data/state.db", {.read_only = true});
  ASSERT_TRUE(db) << db.error().render();
  EXPECT_EQ(db->user_version(), zorvik_agent::store::kStateSchemaVersion);
  auto row = db->prepare(
      "SELECT active_slot, active_version, pending_slot IS NULL, boot_attempts, self_update_attempt IS NULL, "
      "(SELECT count(*) FROM agent_slots) FROM agent_slots WHERE id = 1");
  ASSERT_TRUE(row) << row.error().render();
  ASSERT_TRUE(*row->step());
  EXPECT_EQ(*row->column<std::string>(0), "a");
  EXPECT_EQ(*row->column<std::string>(1), "0.0.0");
  EXPECT_TRUE(*row->column<bool>(2));
  EXPECT_EQ(*row->column<std::int64_t>(3), 0);
  EXPECT_TRUE(*row->column<bool>(4));
  EXPECT_EQ(*row->column<std::int64_t>(5), 1);
}

}  // namespace
}  // namespace zorvik::lumbra::testing
