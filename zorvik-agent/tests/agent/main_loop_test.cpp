// The main loop's candidate attempt in process, over the in-memory transport:
// application operations in progress hold back a restart, and once they end
// the candidate goes on to the restart.

#include <gtest/gtest.h>

#include "agent/main_loop.hpp"
#include "common/digest.hpp"
#include "managed_config/cache.hpp"
#include "managed_config/permits.hpp"
#include "testing/env.hpp"
#include "testing/test_pki.hpp"
#include "transport/memory_transport.hpp"

namespace mc = zorvik_core::managed_config;
using namespace std::chrono_literals;
using zorvik::testing::TempDir;
using zorvik::testing::TempRoot;

namespace {


mc::DesiredConfig candidate(std::uint64_t generation) {
  mc::DesiredConfig c;
  c.format_version = 1;
  c.generation = generation;
  c.policy_id = "policy-1";
  c.policy_revision = 1;
  c.assignment_id = "assignment-1";
  c.profile_json = R"({"name":"managed"})";
  c.content_hash = zorvik::sha256_hex(c.profile_json);
  return c;
}

std::vector<std::string> states(const zorvik_core::transport::MemoryTransport& transport) {
  std::vector<std::string> out;
  for (const auto& m : transport.history()) {
    if (!m.topic.ends_with("/config/reported")) continue;
    auto at = m.payload.find(R"("state":")");
    auto end = m.payload.find('"', at + 9);
    auto error_at = m.payload.find(R"("error":")");
    auto error_end = m.payload.find('"', error_at + 9);
    out.push_back(m.payload.substr(at + 9, end - at - 9) + ":" +
                  m.payload.substr(error_at + 9, error_end - error_at - 9));
  }
  return out;
}

TEST(MainLoop, OperationsInProgressHoldBackTheRestartUntilTheyEnd) {
  TempRoot root;
  TempDir certs;
  auto ca = zorvik::testing::TestCa::create();
  ASSERT_TRUE(ca);
  auto leaf = ca->issue_client("dev-1");
  ASSERT_TRUE(leaf);
  auto files = zorvik::testing::write_pem_files(*leaf, certs.path(), "device");
  ASSERT_TRUE(files);
  const auto cert = files->cert;
  const auto key = files->key;
  auto profile = zorvik_core::Profile::from_yaml_text(
      "name: local\nconnection:\n  transport: memory\n  device_id: dev-1\n  root_topic: /zorvik/dev-1\n  mqtt:\n"
      "    tls:\n      client_cert_path: " +
      cert.string() + "\n      client_key_path: " + key.string() + "\n");
  ASSERT_TRUE(profile) << profile.error().render();
  // No module: every candidate is applied by a restart.
  auto runtime = zorvik_core::runtime::Runtime::from_profile(root / "profile.yaml", *profile, {});
  ASSERT_TRUE(runtime) << runtime.error().render();
  ASSERT_TRUE(runtime->start());
  // The controller reports through a transport of the test's own, which records them.
  auto memory = std::make_shared<zorvik_core::transport::MemoryTransport>();
  ASSERT_TRUE(memory->connect());

  // A candidate already in the cache is attempted on the first turn.
  auto cache = mc::ConfigCache::open(root / "config", mc::ConfigurationMode::waiting);
  ASSERT_TRUE(cache) << cache.error().render();
  ASSERT_TRUE(cache->receive(candidate(3)));
  mc::ManagedConfigController controller(memory, std::move(*cache),
                                         std::make_shared<mc::WakeChannel>(),
                                         {"/zorvik/dev-1", "5.0.8", "darwin", {}, std::chrono::steady_clock::now(), 1h});
  int restarts = 0;
  zorvik_agent::MainLoop loop(*runtime, controller,
                              {zorvik_core::security::SecurityPolicy{}, zorvik_agent::registry, [&] {
                                 ++restarts;
                                 return zorvik::Error("restart requested");
                               }});

  {
    auto permit = mc::begin_application_operation("ota");
    ASSERT_TRUE(permit);
    ASSERT_TRUE(loop.turn(10ms));
    ASSERT_TRUE(loop.turn(10ms));  // tried again on every turn
  }
  EXPECT_EQ(restarts, 0);
  auto ended = loop.turn(10ms);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "restart requested");
  EXPECT_EQ(restarts, 1);
  const std::vector<std::string> expected = {"restart_pending:OTA or node work is active",
                                             "restart_pending:OTA or node work is active", "applying:",
                                             "restart_pending:"};
  EXPECT_EQ(states(*memory), expected);
  // The attempt released its permit: new operations may begin.
  EXPECT_TRUE(mc::begin_application_operation("ota"));
}

}  // namespace
