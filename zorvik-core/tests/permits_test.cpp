// Operation permits, restart admission and the restart token.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "managed_config/permits.hpp"
#include "testing/env.hpp"

using namespace zorvik_core::managed_config;
using namespace std::chrono;
namespace fs = std::filesystem;

TEST(Permits, RestartExcludesOperations) {
  {
    auto op = begin_application_operation("node_control::handle");
    ASSERT_TRUE(op);
    EXPECT_FALSE(try_begin_config_restart());
  }
  {
    auto restart = try_begin_config_restart();
    ASSERT_TRUE(restart);
    EXPECT_FALSE(begin_application_operation("ota::run_plan_session"));
    EXPECT_FALSE(try_begin_config_restart());
  }
  EXPECT_TRUE(begin_application_operation("ota::run_plan_session"));
}

TEST(Permits, HoldersKeepOrderAndDuplicates) {
  auto a = begin_application_operation("node_control::run_invoke");
  auto b = begin_application_operation("ota::handle_control_plan");
  auto c = begin_application_operation("node_control::run_invoke");
  EXPECT_EQ(active_operation_holders(),
            (std::vector<std::string>{"node_control::run_invoke", "ota::handle_control_plan", "node_control::run_invoke"}));
  a.reset();
  EXPECT_EQ(active_operation_holders(), (std::vector<std::string>{"ota::handle_control_plan", "node_control::run_invoke"}));
  b.reset();
  c.reset();
  EXPECT_TRUE(active_operation_holders().empty());
}

TEST(Permits, BoundedAdmissionProceedsAfter120Seconds) {
  auto op = begin_application_operation("node_scheduler::run_due");
  auto t0 = steady_clock::now();
  EXPECT_FALSE(begin_config_restart_bounded(t0, t0 + seconds(119)));
  {
    auto forced = begin_config_restart_bounded(t0, t0 + seconds(120));
    ASSERT_TRUE(forced);
    EXPECT_FALSE(begin_application_operation("ota::rolling_back"));
    // Already restarting: a second forced admission is refused.
    EXPECT_FALSE(begin_config_restart_bounded(t0, t0 + seconds(500)));
  }
  op.reset();
  EXPECT_TRUE(begin_config_restart_bounded(t0, t0));
}

TEST(Permits, ManagedRuntimeFlag) {
  set_managed_runtime(true);
  EXPECT_TRUE(is_managed_runtime());
  set_managed_runtime(false);
  EXPECT_FALSE(is_managed_runtime());
}

TEST(RestartToken, ArmAndConsume) {
  zorvik::testing::TempRoot root;
  EXPECT_FALSE(consume_restart_token());
  EXPECT_FALSE(fs::exists(root / "config"));
  ::umask(0);
  ASSERT_TRUE(arm_restart_token());
  ::umask(022);
  auto token = root / "config/managed-config.restart";
  std::ifstream in(token);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "1");
  struct stat st;
  ASSERT_EQ(::stat(token.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(consume_restart_token());
  EXPECT_FALSE(fs::exists(token));
}
