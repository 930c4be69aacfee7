// The node catalogue report: a real registry.db and schedule.db under a
// temporary agent root, queued into the report outbox of a real state.db.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "inventory/jitter.hpp"
#include "node/builtins.hpp"
#include "node/registry/registry.hpp"
#include "node/scheduler/scheduler.hpp"
#include "node/service/report_service.hpp"
#include "node/unregister_capability.hpp"
#include "support/log_file_capture.hpp"
#include "support/outbox_fixture.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"

namespace zorvik_agent::node {
namespace {

namespace fs = std::filesystem;
using zorvik::Json;
using zorvik::testing::must;

constexpr const char* kTopic = "devices/dev-1/node/report/registry";
constexpr const char* kScheduleWarning = "node schedule unreadable; reporting registry without it";
constexpr const char* kEmptyWarning =
    "node registry: refusing to publish an empty catalog — publishing it would wipe this device's registry and "
    "capabilities on the platform";

Json parse(const std::string& text) {
  return must(zorvik::parse_json_strict(text));
}

class NeverInvoked final : public node::scheduler::NodeInvoker {
 public:
  node_abi::InvokeResult invoke(const node_abi::InvokeCommand& command) override {
    ADD_FAILURE() << "the report must not run schedules";
    return node_abi::InvokeResult::answer(command, 0, "");
  }
};

class NodeReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outbox_ = zorvik_agent::testing::open_outbox(root_ / "data/state.db");
    service_ = std::make_shared<NodeReportService>(root_.path(), "dev-1", kTopic, outbox_);
  }

  fs::path registry_path() const { return root_ / "data/registry.db"; }
  fs::path schedule_path() const { return root_ / "nodes/schedule.db"; }
  zorvik_agent::node::registry::Registry registry() const {
    return must(zorvik_agent::node::registry::Registry::open(registry_path()));
  }

  // A plug-in row as the installer writes it, with `caps` as stored capabilities.
  void add_plugin(const std::string& domain, const std::string& caps, bool enabled = true) const {
    zorvik_agent::node::registry::NodeRecord r;
    r.domain = domain;
    r.version = "1.0.0";
    r.path = (root_ / ("nodes/" + domain + ".so")).string();
    r.source = "ota";
    r.enabled = enabled;
    r.capabilities_json = caps;
    auto stored = registry().upsert_preserving_enabled_with_install(r, std::nullopt);
    ASSERT_TRUE(stored) << stored.error().render();
  }

  void registry_sql(const std::string& statement) const {
    (void)registry();  // the schema exists first
    auto db = must(zorvik::sqlite::Database::open(registry_path()));
    auto done = db.exec(statement);
    ASSERT_TRUE(done) << done.error().render();
  }

  std::shared_ptr<node::scheduler::NodeScheduler> scheduler() const {
    return must(node::scheduler::NodeScheduler::open(schedule_path(), std::make_shared<NeverInvoked>()));
  }

  std::vector<zorvik_agent::outbox::OutboxRow> outbox() const { return must(outbox_->outbox_drain_due(100)); }

  // Publishes and returns the one queued report's `nodes`, keyed by domain.
  std::map<std::string, Json> publish_one() {
    auto published = service_->publish();
    EXPECT_TRUE(published) << published.error().render();
    auto rows = outbox();
    EXPECT_EQ(rows.size(), 1u);
    std::map<std::string, Json> nodes;
    if (rows.size() != 1) return nodes;
    Json report = parse(rows[0].payload);
    for (const auto& n : report.at("nodes")) nodes.emplace(n.at("domain").get<std::string>(), n);
    return nodes;
  }

  static std::vector<std::string> op_names(const Json& entry) {
    std::vector<std::string> names;
    for (const auto& op : entry.at("capabilities").at("ops")) names.push_back(op.at("name").get<std::string>());
    return names;
  }

  zorvik::testing::TempDir root_;
  std::shared_ptr<zorvik_agent::outbox::Outbox> outbox_;
  std::shared_ptr<NodeReportService> service_;
};

TEST(UnregisterCapability, DeclaresOnlyWhenTheValueReadsAsCapabilitiesNamingIt) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"abi_version":1,"domain":"x","ops":[{"name":"run","idempotent":false},{"name":"unregister","idempotent":true}]})",
       true},
      {R"({"abi_version":1,"domain":"x","ops":[{"name":"run","idempotent":false}]})", false},
      {R"({"abi_version":1,"domain":"x","ops":[]})", false},
      {R"("unregister")", false},
      {R"({"abi_version":1,"domain":"x"})", false},
      {R"({"ops":[{"name":"unregister","idempotent":true}]})", false},
      {R"({"abi_version":1,"domain":"x","ops":[{"name":"unregister"}]})", false},
      {"null", false},
  };
  for (const auto& [text, declares] : cases) EXPECT_EQ(declares_reserved_unregister_op(parse(text)), declares) << text;
}

TEST(UnregisterCapability, InjectAppendsOnceAndRewritesAsCapabilities) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      // appended last; members Capabilities does not name are dropped
      {R"({"abi_version":1,"domain":"x","extra":true,"ops":[{"name":"run","idempotent":false,"cadence_secs":60}]})",
       R"({"abi_version":1,"domain":"x","ops":[{"cadence_secs":60,"idempotent":false,"input_schema":null,"name":"run"},)"
       R"({"cadence_secs":null,"idempotent":true,"input_schema":null,"name":"unregister"}]})"},
      {R"({"abi_version":1,"domain":"x","ops":[]})",
       R"({"abi_version":1,"domain":"x","ops":[{"cadence_secs":null,"idempotent":true,"input_schema":null,"name":"unregister"}]})"},
      // already declared, or not Capabilities: unchanged
      {R"({"abi_version":1,"domain":"x","extra":1,"ops":[{"name":"unregister","idempotent":false}]})",
       R"({"abi_version":1,"domain":"x","extra":1,"ops":[{"name":"unregister","idempotent":false}]})"},
      {R"({"domain":"x","ops":[]})", R"({"domain":"x","ops":[]})"},
      {R"([1,2])", R"([1,2])"},
      {"null", "null"},
  };
  for (const auto& [before, after] : cases) {
    Json value = parse(before);
    inject_unregister_capability(value);
    EXPECT_EQ(value, parse(after)) << before;
  }
}

TEST_F(NodeReportTest, UnregisterShowsOnceForEveryPluginAndNeverForReservedDomains) {
  add_plugin("lumbra-files", R"({"abi_version":1,"domain":"lumbra-files","ops":[{"name":"read","idempotent":true}]})");
  add_plugin("lumbra-shell",
             R"({"abi_version":1,"domain":"lumbra-shell","ops":[{"name":"unregister","idempotent":true},)"
             R"({"name":"exec","idempotent":false}]})");
  add_plugin("lumbra-odd", "not json {");
  // A reserved domain left behind by an older installer, declaring the operation itself.
  registry_sql(
      "INSERT INTO nodes (domain, version, abi_version, path, signer, capabilities_json, health, source, enabled,"
      " installed_at, updated_at, signatures_json) VALUES ('ai-access', '1.0.0', 1, '', '',"
      " '{\"abi_version\":1,\"domain\":\"ai-access\",\"extra\":2,\"ops\":[{\"name\":\"unregister\",\"idempotent\":true}"
      ","
      "{\"name\":\"grant\",\"idempotent\":true},\"unregister\"]}', 'healthy', 'legacy', 1, '', '', '[]')");

  auto nodes = publish_one();

  std::vector<std::string> domains;
  for (const auto& [domain, entry] : nodes) domains.push_back(domain);
  EXPECT_EQ(domains, (std::vector<std::string>{"ai-access", "hbom", "lumbra-files", "lumbra-odd", "lumbra-shell",
                                               "pbom", "rtc", "sbom"}));
  EXPECT_EQ(op_names(nodes.at("lumbra-files")), (std::vector<std::string>{"read", "unregister"}));
  EXPECT_EQ(op_names(nodes.at("lumbra-shell")), (std::vector<std::string>{"unregister", "exec"}));
  EXPECT_TRUE(nodes.at("lumbra-odd").at("capabilities").is_null());
  EXPECT_EQ(op_names(nodes.at("rtc")), (std::vector<std::string>{"collect", "set_tracks"}));
  for (const char* builtin : {"sbom", "hbom", "pbom"})
    EXPECT_EQ(op_names(nodes.at(builtin)), (std::vector<std::string>{"collect"})) << builtin;
  // Stripping touches nothing else of a reserved domain's capabilities.
  EXPECT_EQ(
      nodes.at("ai-access").at("capabilities"),
      parse(
          R"({"abi_version":1,"domain":"ai-access","extra":2,"ops":[{"name":"grant","idempotent":true},"unregister"]})"));

  const Json& files = nodes.at("lumbra-files");
  EXPECT_EQ(files.at("version"), "1.0.0");
  EXPECT_EQ(files.at("source"), "ota");
  EXPECT_EQ(files.at("health"), "unknown");
  EXPECT_EQ(files.at("enabled"), true);
  EXPECT_EQ(files.at("abi_version"), 1);
}

TEST_F(NodeReportTest, ReportRowCarriesTheTopicTenantAndWholeCatalogue) {
  ASSERT_TRUE(outbox_->refresh_tenant(std::string("proj-7"), std::string("fleet-3")));

  ASSERT_TRUE(service_->publish());

  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].topic, kTopic);
  EXPECT_EQ(rows[0].device_id, "dev-1");
  EXPECT_EQ(rows[0].project_id, "proj-7");
  EXPECT_EQ(rows[0].fleet_id, "fleet-3");
  EXPECT_EQ(rows[0].deployment_id, std::nullopt);
  EXPECT_FALSE(rows[0].terminal);
  Json report = parse(rows[0].payload);
  EXPECT_EQ(report.at("protocol_version"), 1);
  EXPECT_TRUE(report.at("ts").get<std::string>().ends_with("Z"));
  ASSERT_EQ(report.at("nodes").size(), 4u);
  // Compact JSON with the report's members in their own order.
  EXPECT_TRUE(rows[0].payload.starts_with(R"({"protocol_version":1,"ts":")")) << rows[0].payload;
  EXPECT_EQ(rows[0].payload.find(' '), std::string::npos);
}

TEST_F(NodeReportTest, SchedulesAreGroupedByDomainInDueOrderWithoutOrphans) {
  add_plugin("lumbra-files", R"({"abi_version":1,"domain":"lumbra-files","ops":[{"name":"read","idempotent":true}]})");
  {
    auto s = scheduler();
    ASSERT_TRUE(s->upsert("files-late", "lumbra-files", "read", "{}", 900));
    ASSERT_TRUE(s->upsert("files-soon", "lumbra-files", "read", "{}", 60));
    ASSERT_TRUE(s->upsert("orphan", "lumbra-gone", "read", "{}", 30));
    ASSERT_TRUE(s->apply_config_interval("builtin:pbom", "pbom", "collect", 1'800));
  }

  auto nodes = publish_one();

  auto ids = [&](const std::string& domain) {
    std::vector<std::string> out;
    for (const auto& s : nodes.at(domain).at("schedule")) out.push_back(s.at("id").get<std::string>());
    return out;
  };
  EXPECT_EQ(ids("lumbra-files"), (std::vector<std::string>{"files-soon", "files-late"}));
  EXPECT_EQ(ids("pbom"), (std::vector<std::string>{"builtin:pbom"}));
  EXPECT_EQ(ids("sbom"), (std::vector<std::string>{}));
  EXPECT_FALSE(nodes.contains("lumbra-gone"));
  EXPECT_EQ(outbox()[0].payload.find("orphan"), std::string::npos);

  const Json& soon = nodes.at("lumbra-files").at("schedule").at(0);
  EXPECT_EQ(soon.at("domain"), "lumbra-files");
  EXPECT_EQ(soon.at("op"), "read");
  EXPECT_EQ(soon.at("interval_secs"), 60);
  EXPECT_EQ(soon.at("enabled"), true);
  EXPECT_LT(soon.at("next_run_at").get<std::int64_t>(),
            nodes.at("lumbra-files").at("schedule").at(1).at("next_run_at").get<std::int64_t>());
}

TEST_F(NodeReportTest, MissingOrUnreadableScheduleGivesEmptySchedules) {
  struct Case {
    const char* name;
    std::optional<std::string> schedule_file;  // none: no file
    bool warned;
  };
  for (const Case& c : {Case{"missing", std::nullopt, false}, Case{"not a database", "plain text, not SQLite", true}}) {
    SCOPED_TRACE(c.name);
    zorvik::testing::TempDir root;
    if (c.schedule_file) root.write("nodes/schedule.db", *c.schedule_file);
    NodeReportService service(root.path(), "dev-1", kTopic, outbox_);
    zorvik::testing::LogFileCapture log;

    ASSERT_TRUE(service.publish());

    EXPECT_EQ(log.has(kScheduleWarning), c.warned);
    auto rows = outbox();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(outbox_->outbox_mark_published(rows[0].id));
    Json report = parse(rows[0].payload);
    ASSERT_EQ(report.at("nodes").size(), 4u);
    for (const auto& n : report.at("nodes")) EXPECT_EQ(n.at("schedule"), Json::array());
    EXPECT_EQ(fs::exists(root / "nodes/schedule.db"), c.schedule_file.has_value());
  }
}

TEST_F(NodeReportTest, OnlyDisabledNodesAreStillACatalogue) {
  add_plugin("lumbra-files", R"({"abi_version":1,"domain":"lumbra-files","ops":[]})", false);
  ASSERT_TRUE(register_builtin_nodes(root_.path()));
  for (const char* d : {"sbom", "hbom", "pbom", "rtc"}) ASSERT_TRUE(registry().set_enabled(d, false));

  auto nodes = publish_one();

  ASSERT_EQ(nodes.size(), 5u);
  for (const auto& [domain, entry] : nodes) EXPECT_EQ(entry.at("enabled"), false) << domain;
}

TEST_F(NodeReportTest, EmptyCatalogueIsRefusedAndNothingQueued) {
  // A registry that loses every row written to it: the catalogue stays empty
  // even after the built-in domains are projected.
  registry_sql("CREATE TRIGGER vanish AFTER INSERT ON nodes BEGIN DELETE FROM nodes WHERE domain = NEW.domain; END");
  zorvik::testing::LogFileCapture log;

  auto published = service_->publish();

  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().render(), "empty node registry report");
  EXPECT_TRUE(log.has(kEmptyWarning));
  EXPECT_TRUE(outbox().empty());
}

TEST_F(NodeReportTest, RegistryFailureIsReturnedAndNothingQueued) {
  zorvik::testing::TempDir root;
  root.write("data", "a file where the data folder belongs");
  NodeReportService service(root.path(), "dev-1", kTopic, outbox_);

  EXPECT_FALSE(service.publish());
  EXPECT_TRUE(outbox().empty());
}

TEST_F(NodeReportTest, ConcurrentPublishesEachQueueACompleteReport) {
  add_plugin("lumbra-files", R"({"abi_version":1,"domain":"lumbra-files","ops":[]})");
  std::vector<zorvik::Status> results(4);
  {
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = service_->publish(); });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().render();
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) EXPECT_EQ(parse(row.payload).at("nodes").size(), 5u);
}

TEST_F(NodeReportTest, BootPushQueuesOneReportAfterTheDevicesDelay) {
  // A device id whose boot delay is short, so the test waits little.
  std::string device;
  for (int i = 0; device.empty(); ++i) {
    std::string candidate = "dev-" + std::to_string(i);
    if (inventory::boot_jitter(candidate) < std::chrono::milliseconds(500)) device = candidate;
  }
  auto service = std::make_shared<NodeReportService>(root_.path(), device, kTopic, outbox_);

  NodeReportService::start_boot_push(service);

  ASSERT_TRUE(zorvik::testing::eventually([&] { return !outbox().empty(); }));
  auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].device_id, device);
  EXPECT_EQ(parse(rows[0].payload).at("nodes").size(), 4u);
}

}  // namespace
}  // namespace zorvik_agent::node
