#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/sqlite.hpp"
#include "config/inventory_config.hpp"
#include "managed_config/permits.hpp"
#include "node/scheduler/scheduler.hpp"
#include "node/service/schedule_config.hpp"
#include "support/log_file_capture.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace mc = zorvik_core::managed_config;
using namespace std::chrono_literals;
using zorvik::testing::LogFileCapture;
using zorvik::testing::must;
using zorvik_agent::node::apply_builtin_schedule_config;
using zorvik_agent::node::defer_builtin_boot_collects;
using zorvik_agent::node::scheduler::NodeScheduler;
using zorvik_agent::node::scheduler::ScheduleEntry;
using zorvik_agent::node::scheduler::unix_now;

namespace {

class NoInvoker : public zorvik_agent::node::scheduler::NodeInvoker {
 public:
  node_abi::InvokeResult invoke(const node_abi::InvokeCommand& c) override {
    return node_abi::InvokeResult::answer(c, 0, "");
  }
};

// The process-wide managed flag for one test.
class ManagedRuntime {
 public:
  explicit ManagedRuntime(bool managed) { mc::set_managed_runtime(managed); }
  ~ManagedRuntime() { mc::set_managed_runtime(false); }
};

// The default configuration spread for device "dev-1": the first eight bytes
// of SHA-256("dev-1") are 254729779094788626, which leaves 66 s of the 720 s
// sbom span, 786 s of the 8,640 s hbom span and 66 s of the 180 s pbom and
// rtc spans.
const std::map<std::string, std::int64_t> kDev1Intervals = {
    {"builtin:sbom", 7266}, {"builtin:hbom", 87186}, {"builtin:pbom", 1866}, {"builtin:rtc", 1866}};

class ScheduleConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    sched_ = must(NodeScheduler::open(dir_ / "nodes/schedule.db", std::make_shared<NoInvoker>()));
  }

  std::map<std::string, ScheduleEntry> rows() {
    std::map<std::string, ScheduleEntry> out;
    for (auto& e : must(sched_->list())) out.emplace(e.id, e);
    return out;
  }
  std::map<std::string, std::int64_t> intervals() {
    std::map<std::string, std::int64_t> out;
    for (const auto& [id, e] : rows()) out.emplace(id, e.interval_secs);
    return out;
  }
  void sql(const std::string& text) {
    auto db = must(zorvik::sqlite::Database::open(dir_ / "nodes/schedule.db"));
    auto r = db.exec(text);
    ASSERT_TRUE(r) << r.error().render();
  }

  zorvik::testing::TempDir dir_;
  std::shared_ptr<NodeScheduler> sched_;
};

zorvik_core::InventoryConfig unjittered(std::chrono::seconds sbom, std::chrono::seconds hbom,
                                        std::chrono::seconds pbom) {
  zorvik_core::InventoryConfig c;
  c.push_interval = sbom;
  c.hbom_interval = hbom;
  c.pbom_interval = pbom;
  c.jitter_pct = 0.0;
  return c;
}

}  // namespace

TEST_F(ScheduleConfig, AFreshFileGetsOneCollectPerBuiltinDomainAtItsSpreadInterval) {
  LogFileCapture log;
  ManagedRuntime unmanaged(false);
  apply_builtin_schedule_config(*sched_, {}, "dev-1");
  EXPECT_EQ(intervals(), kDev1Intervals);
  for (const auto& [id, e] : rows()) {
    EXPECT_EQ("builtin:" + e.domain, id);
    EXPECT_EQ(e.op, "collect");
    EXPECT_EQ(e.params_json, "{}");
    EXPECT_TRUE(e.enabled);
    EXPECT_TRUE(
        log.has("schedule cadence applied from config id=" + id + " interval_secs=" + std::to_string(e.interval_secs)))
        << log.text();
  }

  // A second start finds the rows and writes nothing.
  const auto before = rows();
  const auto logged = log.text();
  apply_builtin_schedule_config(*sched_, unjittered(600s, 600s, 600s), "dev-1");
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(log.text(), logged);
}

TEST_F(ScheduleConfig, PresentRowsFollowTheConfigurationOnlyUnderManagedConfiguration) {
  apply_builtin_schedule_config(*sched_, unjittered(3600s, 7200s, 900s), "dev-1");
  ASSERT_TRUE(sched_->upsert("builtin:sbom", "sbom", "collect", "{}", 60));
  ASSERT_TRUE(sched_->remove("builtin:rtc"));
  const auto changed = unjittered(1200s, 7200s, 900s);
  {
    ManagedRuntime unmanaged(false);
    apply_builtin_schedule_config(*sched_, changed, "dev-1");
    EXPECT_EQ(intervals(),
              (std::map<std::string, std::int64_t>{
                  {"builtin:sbom", 60}, {"builtin:hbom", 7200}, {"builtin:pbom", 900}, {"builtin:rtc", 1800}}))
        << "the cloud's row stays; the missing row comes back";
  }
  {
    ManagedRuntime managed(true);
    const auto before = rows();
    apply_builtin_schedule_config(*sched_, changed, "dev-1");
    auto after = rows();
    EXPECT_EQ(after.at("builtin:sbom").interval_secs, 1200);
    for (const char* unchanged : {"builtin:hbom", "builtin:pbom", "builtin:rtc"})
      EXPECT_EQ(after.at(unchanged), before.at(unchanged)) << unchanged;
  }
}

TEST_F(ScheduleConfig, ADisabledDomainLosesItsConfigurationRowOnly) {
  apply_builtin_schedule_config(*sched_, {}, "dev-1");
  ASSERT_TRUE(sched_->upsert("cloud-hbom", "hbom", "collect", "{}", 600));
  zorvik_core::InventoryConfig config;
  config.hbom = false;
  config.pbom = false;
  apply_builtin_schedule_config(*sched_, config, "dev-1");
  EXPECT_EQ(intervals(),
            (std::map<std::string, std::int64_t>{{"builtin:sbom", 7266}, {"builtin:rtc", 1866}, {"cloud-hbom", 600}}));
}

TEST_F(ScheduleConfig, AFailedRowIsLoggedAndTheOthersAreStillApplied) {
  LogFileCapture log;
  sql("CREATE TRIGGER refuse_pbom BEFORE INSERT ON node_schedule WHEN NEW.id = 'builtin:pbom' "
      "BEGIN SELECT RAISE(ABORT, 'no room for pbom'); END");
  apply_builtin_schedule_config(*sched_, {}, "dev-1");
  EXPECT_TRUE(log.has("schedule cadence not applied id=builtin:pbom error=apply config interval: ")) << log.text();
  EXPECT_TRUE(log.has("no room for pbom")) << log.text();
  auto expected = kDev1Intervals;
  expected.erase("builtin:pbom");
  EXPECT_EQ(intervals(), expected);
}

TEST_F(ScheduleConfig, BootDeferMovesTheInventoryCollectsOnly) {
  sql("INSERT INTO node_schedule (id, domain, op, params_json, interval_secs, next_run_at, updated_at) VALUES "
      "('builtin:sbom', 'sbom', 'collect', '{}', 7200, 5, 'x'), "
      "('builtin:hbom', 'hbom', 'collect', '{}', 86400, 5, 'x'), "
      "('builtin:rtc', 'rtc', 'collect', '{}', 1800, 5, 'x')");
  const auto before = unix_now();
  defer_builtin_boot_collects(*sched_);
  const auto after = unix_now();
  auto r = rows();
  EXPECT_EQ(r.size(), 3u) << "an absent row is not created";
  for (const auto& [id, interval] : {std::pair{"builtin:sbom", 7200}, std::pair{"builtin:hbom", 86400}}) {
    EXPECT_GE(r.at(id).next_run_at, before + interval) << id;
    EXPECT_LE(r.at(id).next_run_at, after + interval) << id;
  }
  EXPECT_EQ(r.at("builtin:rtc").next_run_at, 5);
}
