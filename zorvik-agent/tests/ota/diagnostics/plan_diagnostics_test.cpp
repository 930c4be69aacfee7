// Failure bundles: what the archive holds, the spool folder's limit and its
// refusal of links and unsafe names, and the way a spooled bundle leaves as
// one "diagnostics" report through the outbox, from the drainer or the
// upload worker.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "ota/diagnostics/diagnostics_fixture.hpp"
#include "platform/platform.hpp"
#include "support/log_file_capture.hpp"
#include "testing/eventually.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvik::testing::eventually;
using zorvik::testing::run_process;
using zorvik_agent::ota::diagnostics::StepFailureContext;
using zorvik_agent::ota::diagnostics::testing::DiagnosticsTest;
using zorvik_agent::ota::diagnostics::testing::drained;
using zorvik_agent::ota::diagnostics::testing::kReportTopic;

StepFailureContext failure(std::optional<std::string> step_id, std::int32_t attempt,
                           std::string deployment_id = "dep-1") {
  StepFailureContext f;
  f.deployment_id = std::move(deployment_id);
  f.step_id = std::move(step_id);
  f.attempt = attempt;
  f.exit_code = 3;
  f.timed_out = true;
  f.duration = 1'500'900us;
  f.stdout_bytes = "building\nstep output\n";
  f.stderr_bytes = "warning: disk almost full\n";
  return f;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string tar(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/tar");
  auto r = run_process({.args = args});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

bool digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(DiagnosticsTest, BundleHoldsFourReadableMembersAndMetaInOrder) {
  std::string agent_log(300'000, 'x');
  agent_log += "last agent line\n";
  fs::create_directories(base() / "logs");
  ASSERT_TRUE(zorvik::write_file_atomic(base() / "logs" / "agent.log", agent_log));
  auto f = failure("install", 2);
  f.stall_diagnostics = zorvik_agent::ota::stall::StallDiagnosticsSnapshot{{}, true};
  auto tails = service_->capture_final_failure(f);
  ASSERT_TRUE(tails) << tails.error().render();
  EXPECT_EQ(tails->stdout_tail, f.stdout_bytes);
  EXPECT_TRUE(tails->stderr_tail.starts_with("[stall_diagnostics] ")) << tails->stderr_tail;
  EXPECT_TRUE(tails->stderr_tail.ends_with(f.stderr_bytes));

  const fs::path bundle = base() / "ota" / "diagnostics" / "dep-1_install_2.tar.gz";
  ASSERT_TRUE(fs::exists(bundle));
  auto listing = lines_of(tar({"-tzvf", bundle.string()}));
  ASSERT_EQ(listing.size(), 4u);
  const char* names[] = {"meta", "stdout", "stderr", "agent-log-tail"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(listing[i].starts_with("-rw-r--r-- ")) << listing[i];
    EXPECT_TRUE(listing[i].ends_with(std::string(" ") + names[i])) << listing[i];
  }
  EXPECT_EQ(tar({"-xzOf", bundle.string(), "stdout"}), f.stdout_bytes);
  EXPECT_EQ(tar({"-xzOf", bundle.string(), "stderr"}), f.stderr_bytes);
  EXPECT_EQ(tar({"-xzOf", bundle.string(), "agent-log-tail"}), agent_log.substr(agent_log.size() - 262'144));

  auto meta = lines_of(tar({"-xzOf", bundle.string(), "meta"}));
  const std::vector<std::string> keys = {"step_id",     "attempt",         "exit_code",           "signal",
                                         "duration_ms", "timed_out",       "agent_version",       "os_build",
                                         "uptime_secs", "disk_free_bytes", "mem_available_bytes", "collected_at"};
  ASSERT_EQ(meta.size(), keys.size());
  std::map<std::string, std::string> value;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(meta[i].starts_with(keys[i] + "=")) << meta[i];
    value[keys[i]] = meta[i].substr(keys[i].size() + 1);
  }
  EXPECT_EQ(value["step_id"], "install");
  EXPECT_EQ(value["attempt"], "2");
  EXPECT_EQ(value["exit_code"], "3");
  EXPECT_EQ(value["signal"], "");
  EXPECT_EQ(value["duration_ms"], "1500");
  EXPECT_EQ(value["timed_out"], "true");
  EXPECT_EQ(value["agent_version"], "4.5.6");
  EXPECT_TRUE(value["os_build"].starts_with("darwin/")) << value["os_build"];
  EXPECT_TRUE(digits(value["uptime_secs"])) << value["uptime_secs"];
  EXPECT_TRUE(digits(value["disk_free_bytes"])) << value["disk_free_bytes"];
  EXPECT_EQ(value["mem_available_bytes"], "");
  EXPECT_TRUE(zorvik::parse_rfc3339(value["collected_at"])) << value["collected_at"];
  EXPECT_TRUE(value["collected_at"].ends_with("Z"));

  // Without a step id the name says "step" and the meta line is empty.
  ASSERT_TRUE(service_->capture_final_failure(failure(std::nullopt, 1)));
  const fs::path unnamed = base() / "ota" / "diagnostics" / "dep-1_step_1.tar.gz";
  ASSERT_TRUE(fs::exists(unnamed));
  EXPECT_EQ(lines_of(tar({"-xzOf", unnamed.string(), "meta"})).at(0), "step_id=");
  EXPECT_EQ(tar({"-xzOf", unnamed.string(), "agent-log-tail"}), agent_log.substr(agent_log.size() - 262'144));
  EXPECT_EQ(number("SELECT COUNT(*) FROM ota_diagnostics_spool WHERE upload_state = 'pending'"), 2);
}

TEST_F(DiagnosticsTest, NinthBundleRemovesTheOldest) {
  const fs::path dir = base() / "ota" / "diagnostics";
  for (int attempt = 1; attempt <= 8; ++attempt) {
    ASSERT_TRUE(service_->capture_final_failure(failure("install", attempt)));
    // Distinct ages, attempt 3 the oldest.
    const auto age = attempt == 3 ? 1000s : std::chrono::seconds(100 - attempt);
    fs::last_write_time(dir / ("dep-1_install_" + std::to_string(attempt) + ".tar.gz"),
                        fs::file_time_type::clock::now() - age);
  }
  fs::create_directory(dir / "not-a-file");  // folders are not counted
  ASSERT_EQ(names_in(dir).size(), 9u);
  ASSERT_TRUE(service_->capture_final_failure(failure("install", 9)));
  auto left = names_in(dir);
  EXPECT_EQ(left.size(), 9u);
  EXPECT_FALSE(left.contains("dep-1_install_3.tar.gz"));
  EXPECT_TRUE(left.contains("dep-1_install_9.tar.gz"));
  EXPECT_TRUE(left.contains("dep-1_install_1.tar.gz"));
}

TEST_F(DiagnosticsTest, UnsafeNamesAndLinkedSpoolsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string deployment_id;
    std::optional<std::string> step_id;
  };
  const Case cases[] = {{"../dep", "install"}, {"dep/1", "install"}, {"dep-1", ".."}, {"dep-1", "a/b"}, {"", "x"},
                        {"dep 1", "install"}};
  for (const auto& c : cases) {
    auto r = service_->capture_final_failure(failure(c.step_id, 1, c.deployment_id));
    ASSERT_FALSE(r) << c.deployment_id;
    EXPECT_NE(r.error().render().find("is not one safe path component"), std::string::npos) << r.error().render();
  }
  EXPECT_FALSE(fs::exists(base() / "ota"));

  // A spool folder that is a link is not followed.
  zorvik::testing::TempDir elsewhere;
  fs::create_directories(base() / "ota");
  fs::create_directory_symlink(elsewhere.path(), base() / "ota" / "diagnostics");
  auto r = service_->capture_final_failure(failure("install", 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().render().starts_with("create diagnostics spool dir")) << r.error().render();
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  auto lru = zorvik_agent::ota::diagnostics::enforce_spool_lru(base() / "ota" / "diagnostics");
  ASSERT_FALSE(lru);
  EXPECT_TRUE(lru.error().render().starts_with("read spool dir")) << lru.error().render();
}

TEST_F(DiagnosticsTest, DrainedRowBecomesOneDiagnosticsReportAndItsBundleGoes) {
  ASSERT_TRUE(service_->capture_final_failure(failure("install", 2)));
  const fs::path bundle = base() / "ota" / "diagnostics" / "dep-1_install_2.tar.gz";
  ASSERT_TRUE(fs::exists(bundle));

  EXPECT_EQ(drained(service_->drain_one_pending()), "more");
  EXPECT_EQ(drained(service_->drain_one_pending()), "none");
  EXPECT_FALSE(fs::exists(bundle));
  EXPECT_EQ(text("SELECT upload_state || '/' || object_key FROM ota_diagnostics_spool"), "uploaded/");

  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].topic, kReportTopic);
  EXPECT_FALSE(rows[0].terminal);
  const auto& p = rows[0].payload;
  EXPECT_EQ(p["kind"], "diagnostics");
  EXPECT_EQ(p["deployment_id"], "dep-1");
  EXPECT_EQ(p["component_id"], "dep-1");
  EXPECT_EQ(p["step_id"], "install");
  EXPECT_EQ(p["request_id"], "ota:dep-1:install:2");
  EXPECT_EQ(p["status"], "failed");
  EXPECT_EQ(p["attempt"], 2);
  EXPECT_EQ(p["exit_code"], 3);
  EXPECT_EQ(p["timed_out"], true);
  EXPECT_EQ(p["duration_ms"], 1500);
  EXPECT_EQ(p["stdout_tail"], "building\nstep output\n");
  EXPECT_EQ(p["stderr_tail"], "warning: disk almost full\n");
  EXPECT_EQ(p["agent_version"], "4.5.6");
  EXPECT_TRUE(p["uptime_secs"].is_number_unsigned());
  EXPECT_TRUE(p["disk_free_bytes"].is_number_unsigned());
  EXPECT_FALSE(p.contains("mem_available_bytes"));
  EXPECT_FALSE(p.contains("signal"));
  EXPECT_EQ(rows.size(), 1u);
}

TEST_F(DiagnosticsTest, ClosedDeploymentDropsTheReportWithAWarning) {
  zorvik::testing::LogFileCapture log;
  close_deployment("dep-1");
  const auto before = outbox().size();
  ASSERT_TRUE(service_->capture_final_failure(failure("install", 1)));
  EXPECT_EQ(drained(service_->drain_one_pending()), "more");
  EXPECT_EQ(outbox().size(), before);
  EXPECT_TRUE(log.has("diagnostics report dropped: its deployment has already reported its outcome")) << log.text();
  EXPECT_EQ(text("SELECT upload_state FROM ota_diagnostics_spool"), "uploaded");
  EXPECT_FALSE(fs::exists(base() / "ota" / "diagnostics" / "dep-1_install_1.tar.gz"));
}

TEST_F(DiagnosticsTest, WorkerAndDrainerReportEachRowOnce) {
  for (int attempt = 1; attempt <= 6; ++attempt)
    ASSERT_TRUE(service_->capture_final_failure(failure("install", attempt)));
  service_->kick_upload_worker();
  service_->kick_upload_worker();  // already running, or already done: no second report either way
  for (;;) {
    auto more = service_->drain_one_pending();
    ASSERT_TRUE(more) << more.error().render();
    if (!*more) break;
  }
  ASSERT_TRUE(eventually([&] { return !service_->upload_worker_running(); }));
  std::multiset<std::string> ids;
  for (const auto& row : outbox()) ids.insert(row.payload["request_id"].get<std::string>());
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 6u);
  EXPECT_TRUE(fs::is_empty(base() / "ota" / "diagnostics"));
}

TEST_F(DiagnosticsTest, WorkerStopsOnAStoreErrorAndLeavesTheRowPending) {
  ASSERT_TRUE(service_->capture_final_failure(failure("install", 1)));
  exec("CREATE TRIGGER refuse_reports BEFORE INSERT ON ota_report_outbox BEGIN SELECT RAISE(ABORT, 'refused'); END");
  service_->kick_upload_worker();
  ASSERT_TRUE(eventually([&] { return !service_->upload_worker_running(); }));
  EXPECT_EQ(text("SELECT upload_state FROM ota_diagnostics_spool"), "pending");
  auto failed = service_->drain_one_pending();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().render().starts_with("queue diagnostics report")) << failed.error().render();

  exec("DROP TRIGGER refuse_reports");
  EXPECT_EQ(drained(service_->drain_one_pending()), "more");
  EXPECT_EQ(outbox().size(), 1u);
  EXPECT_EQ(text("SELECT upload_state FROM ota_diagnostics_spool"), "uploaded");
}

// A host whose controller knows its boot time, whose inventory names a
// distribution but no version, and whose data folder cannot be queried: the
// Linux host gives none of these answers.
class ScriptedHost final : public zorvik_core::platform::PlatformAdapter {
 public:
  struct Inventory final : zorvik_core::platform::DeviceInventory {
    nlohmann::json snapshot() override { return {{"os", "darwin"}, {"os_version", 15}, {"distro", "sequoia"}}; }
  };
  struct Controller final : zorvik_core::platform::DeviceController {
    zorvik::Result<std::string> execute(std::string_view action, std::string_view) override {
      if (action != "status") return zorvik::fail("unexpected action");
      return nlohmann::json{{"boot_time", zorvik::rfc3339(zorvik::now() - 3600s)}}.dump();
    }
  };
  std::string os() const override { return "darwin"; }
  std::string config_dir() const override { return "/nonexistent/config"; }
  std::string data_dir() const override { return "/nonexistent/data"; }
  std::string temp_dir() const override { return "/tmp"; }
  std::shared_ptr<zorvik_core::platform::ServiceManager> service_manager() const override { return nullptr; }
  std::shared_ptr<zorvik_core::platform::DeviceInventory> device_inventory() const override {
    return std::make_shared<Inventory>();
  }
  std::shared_ptr<zorvik_core::platform::SessionManager> session_manager() const override { return nullptr; }
  std::shared_ptr<zorvik_core::platform::ProcessLauncher> process_launcher() const override { return nullptr; }
  std::shared_ptr<zorvik_core::platform::DeviceController> device_controller() const override {
    return std::make_shared<Controller>();
  }
  std::shared_ptr<zorvik_core::platform::AppReporter> app_reporter() const override { return nullptr; }
  std::shared_ptr<zorvik_core::platform::IpcBridge> ipc_bridge() const override { return nullptr; }
};

TEST_F(DiagnosticsTest, HostFactsComeFromThePlatformAndAbsentOnesStayOutOfTheReport) {
  zorvik_agent::ota::diagnostics::DiagnosticsOptions o;
  o.base_dir = base();
  o.report_topic = kReportTopic;
  o.store = store_;
  o.platform = std::make_shared<ScriptedHost>();
  o.agent_version = "4.5.6";
  o.device_id = "dev-1";
  zorvik_agent::ota::diagnostics::DiagnosticsService service(std::move(o));

  auto host = service.collect_host_context();
  EXPECT_EQ(host.os_build, "darwin/sequoia");
  ASSERT_TRUE(host.uptime_secs);
  EXPECT_GE(*host.uptime_secs, 3600u);
  EXPECT_LE(*host.uptime_secs, 3700u);
  EXPECT_EQ(host.disk_free_bytes, std::nullopt);

  ASSERT_TRUE(service.capture_final_failure(failure("install", 1)));
  EXPECT_EQ(drained(service.drain_one_pending()), "more");
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].payload["uptime_secs"].is_number_unsigned());
  EXPECT_FALSE(rows[0].payload.contains("disk_free_bytes"));
  EXPECT_FALSE(rows[0].payload.contains("mem_available_bytes"));
  EXPECT_EQ(rows[0].payload["os_build"], "darwin/sequoia");
}

}  // namespace
