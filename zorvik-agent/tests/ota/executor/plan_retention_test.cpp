// Retention by provides on real state.db files: the pattern match shared with
// the store, the digests a component names, the collection beyond the kept
// versions, superseded inventory rows, the enumerate block, and the
// retention-set control through a real mosquitto broker with its
// acknowledgement read back from the report outbox.

#include "ota/executor/retention.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "security/control_message.hpp"
#include "support/state_store_inventory_fixture.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/mosquitto_broker.hpp"
#include "testing/results.hpp"
#include "transport/mqtt_transport.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zorvik_agent::ota;
using namespace zorvik_agent::ota::executor::provides;
namespace fs = std::filesystem;
namespace zt = zorvik::testing;
using zorvik::Json;
using zt::must;

// ---- pattern match ---------------------------------------------------------

TEST(RetentionGlob, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"nodes/*", "nodes/gui", true},
      {"nodes/*", "nodes/", true},
      {"nodes/*", "node/gui", false},
      {"Nodes/*", "nodes/gui", false},  // case-sensitive
      {"*-agent", "my-agent", true},
      {"*-agent", "x-agent-agent", true},  // the last piece is anchored at the end
      {"*-agent", "my-agent-x", false},
      {"a*b*", "axbyb", true},
      {"a*c", "abcbd", false},
      {"a*c", "abcbc", true},
      {"a**b", "ab", true},
      {"*a*", "bab", true},
      {"x*y*z", "xyz", true},
      {"a*", "", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"tool", "tool", true},
      {"tool", "tools", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " on " << c.text;
  }
}

class RetentionStore : public state::testing::StateStoreWithInventoryTest {};

// The store's clears_provides goes through the same match.
TEST_F(RetentionStore, ClearsProvidesUsesTheSameMatch) {
  state::InstalledComponent old{"c1", "x", {}, {}, state::ComponentProvides{"x-agent-agent", "1.0"}, false, {}};
  ASSERT_TRUE(store_->apply_component_provides_transition(old, "dep-1", {"dev", {}, {}}));
  state::InstalledComponent clearer{"c2", "y", {}, {"*-agent"}, std::nullopt, false, {}};
  ASSERT_TRUE(store_->apply_component_provides_transition(clearer, "dep-2", {"dev", {}, {}}));
  EXPECT_EQ(must(inventory_->inventory_fact_value("app:x-agent-agent")), std::nullopt);
}

// ---- the digests a component names -------------------------------------------

manifest::ArtifactBlock block(std::string sha256) {
  manifest::ArtifactBlock b;
  b.artifact_id = "art-" + sha256;
  b.sha256 = std::move(sha256);
  return b;
}

TEST(ComponentArtifactDigests, DistinctLowercaseInFirstSeenOrder) {
  manifest::Component c;
  manifest::Step run;
  run.primitive = "run_process";
  run.artifact = block("ABCD01");
  run.rollback = manifest::Rollback{block("ef02"), {}};
  manifest::Step placed;  // the placement brings its own artefact: not retained
  placed.primitive = "place_file";
  placed.artifact = block("9999");
  placed.place_file = manifest::PlaceFileBlock{};
  manifest::Step listed;
  listed.primitive = "place_file";  // without its block
  listed.artifact = block("abcd01");
  listed.artifacts = std::vector{block("1111"), block("EF02")};
  manifest::Step bare;
  bare.primitive = "update_module";
  bare.rollback = manifest::Rollback{};
  c.steps = {run, placed, listed, bare};
  EXPECT_EQ(component_artifact_digests(c), (std::vector<std::string>{"abcd01", "ef02", "1111"}));
  EXPECT_TRUE(component_artifact_digests(manifest::Component{}).empty());
}

// ---- collection --------------------------------------------------------------

// A device whose provides name "tool" has versions 1.0 to 1.3 retained, one
// digest each ("d10" ... "d13"), installed in that order, 1.3 current; each
// with a staged file (1.0's already gone) and, but for 1.3, a superseded
// inventory row. "other" 1.0 stands alone.
class Device {
 public:
  Device()
      : store_(state::testing::open_store(dir_ / "state.db")),
        inventory_(std::make_shared<zorvik_agent::inventory::store::InventoryStore>(store_->outbox())) {}

  state::OtaStateStore& store() { return *store_; }
  zorvik_agent::inventory::store::InventoryStore& inventory_store() { return *inventory_; }
  zorvik::sqlite::Database db() const { return must(zorvik::sqlite::Database::open(dir_ / "state.db")); }

  void retain(const std::string& sha, const std::string& name, const std::string& version, int day) {
    ASSERT_TRUE(db().exec(fmt::format(
        "INSERT INTO ota_retained_artifacts (sha256, provides_name, provides_version, pin, superseded, installed_at, "
        "deployment_id, component_id) VALUES ('{}', '{}', '{}', 0, 0, '2026-01-{:02}T00:00:00.000000000Z', "
        "'dep-{}', 'comp')",
        sha, name, version, day, version)));
    state::StagedArtifactRow staged{sha, "art-" + sha, file(sha).string(), 1, "2026-01-01T00:00:00Z", false};
    ASSERT_TRUE(store_->upsert_staged_artifact(staged));
    if (sha != "d10") {  // 1.0's file is already gone: its collection goes on without it
      ASSERT_TRUE(zorvik::create_dirs(file(sha).parent_path()));
      ASSERT_TRUE(zorvik::write_file_atomic(file(sha), "x"));
    }
  }
  void inventory(const std::string& name, const std::string& version, bool superseded) {
    zorvik_agent::inventory::store::InventoryRow row;
    row.kind = "ota_component";
    row.source = "zorvik";
    row.name = name;
    row.version = version;
    row.collected_at = "2026-01-09T00:00:00Z";
    row.tenant.device_id = "dev";
    row.superseded = superseded;
    ASSERT_TRUE(inventory_->upsert_inventory_row(row));
  }
  void standard() {
    const char* versions[] = {"1.0", "1.1", "1.2", "1.3"};
    for (int i = 0; i < 4; ++i) {
      std::string v = versions[i];
      retain(digest(v), "tool", v, i + 1);
      inventory("tool", v, v != "1.3");
    }
    ASSERT_TRUE(db().exec("UPDATE ota_retained_artifacts SET superseded = 1 WHERE provides_version != '1.3'"));
    retain("o10", "other", "1.0", 1);
  }
  // An installed component "app" (current) that depends on the component that provided tool `version`.
  void depend_on(const std::string& version) {
    ASSERT_TRUE(db().exec(fmt::format(
        "INSERT INTO ota_installed_components (deployment_id, component_id, name, provides_name, provides_version, "
        "depends_on_json, pin, installed_at) VALUES ('dep-{0}', 'c-lib', 'lib-{0}', 'tool', '{0}', '[]', 0, 't'), "
        "('dep-app', 'c-app', 'app', 'app', '1.0', '[\"lib-{0}\"]', 0, 't')",
        version)));
    inventory("app", "1.0", false);
  }
  void keep(std::int32_t k) { ASSERT_TRUE(store_->replace_retention_set({"rev", "2026-01-01T00:00:00Z", k})); }

  static std::string digest(const std::string& version) {
    std::string d = "d" + version;
    std::erase(d, '.');
    return d;
  }
  fs::path file(const std::string& sha) const { return dir_ / "staging" / sha; }

  std::set<std::string> retained() {
    std::set<std::string> out;
    for (const auto& r : must(store_->list_retained_artifacts())) out.insert(r.sha256);
    return out;
  }
  std::set<std::string> superseded_versions() {
    std::set<std::string> out;
    for (const auto& r : must(inventory_->list_rows<zorvik_agent::inventory::store::InventoryRow>())) {
      if (r.superseded) out.insert(r.name + " " + r.version);
    }
    return out;
  }

 private:
  zt::TempDir dir_;
  std::shared_ptr<state::OtaStateStore> store_;
  std::shared_ptr<zorvik_agent::inventory::store::InventoryStore> inventory_;
};

TEST(RetentionGc, KeepsTheNewestVersionsAndEveryPinnedProtectedOrDependedRowBeyondThem) {
  struct Case {
    std::string name;
    std::optional<std::int32_t> keep;  // none: no retention set received
    std::set<std::string> pinned, protected_, extra;
    std::optional<std::string> depended;
    std::vector<std::string> collected;  // newest first
  };
  const Case cases[] = {
      {"no retention set", std::nullopt, {}, {}, {}, std::nullopt, {}},
      {"keep 2", 2, {}, {}, {}, std::nullopt, {"d11", "d10"}},
      {"1.1 pinned", 2, {"d11"}, {}, {}, std::nullopt, {"d10"}},
      {"1.1 pinned, 1.0 depended upon", 2, {"d11"}, {}, {}, "1.0", {}},
      {"1.1 protected by a live session", 2, {}, {"d11"}, {}, std::nullopt, {"d10"}},
      {"1.0 depended upon", 2, {}, {}, {}, "1.0", {"d11"}},
      // Kept rows take positions too: a pinned newest version does not let an older one stay.
      {"1.3 pinned", 2, {"d13"}, {}, {}, std::nullopt, {"d11", "d10"}},
      {"two digests of 1.3", 2, {}, {}, {"d13b"}, std::nullopt, {"d12", "d11", "d10"}},
      {"keep 1", 1, {}, {}, {}, std::nullopt, {"d12", "d11", "d10"}},
      {"keep 0 stored counts as 1", 0, {}, {}, {}, std::nullopt, {"d12", "d11", "d10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    d.standard();
    if (c.keep) d.keep(*c.keep);
    for (const auto& sha : c.pinned) {
      ASSERT_TRUE(d.db().exec("UPDATE ota_retained_artifacts SET pin = 1 WHERE sha256 = '" + sha + "'"));
    }
    for (const auto& sha : c.protected_) ASSERT_TRUE(d.store().pin_staged_digest_for_session("dep-live", sha));
    for (const auto& sha : c.extra) d.retain(sha, "tool", "1.3", 5);
    if (c.depended) d.depend_on(*c.depended);
    const auto before = d.retained();
    const auto superseded_before = d.superseded_versions();

    auto deleted = run_gc(d.store());
    ASSERT_TRUE(deleted) << deleted.error().render();
    EXPECT_EQ(*deleted, c.collected);

    auto left = before;
    auto superseded_left = superseded_before;
    for (const auto& sha : c.collected) {
      left.erase(sha);
      EXPECT_FALSE(fs::exists(d.file(sha))) << sha;
      EXPECT_EQ(must(d.store().get_staged_artifact(sha)), std::nullopt) << sha;
      superseded_left.erase("tool 1." + sha.substr(2, 1));
    }
    EXPECT_EQ(d.retained(), left);
    EXPECT_EQ(d.superseded_versions(), superseded_left);
    for (const auto& sha : left) {
      if (sha != "d10") {
        EXPECT_TRUE(fs::exists(d.file(sha))) << sha;
      }
    }
  }
}

TEST(RetentionGc, StopsAtTheFirstStoreError) {
  Device d;
  d.standard();
  d.keep(1);
  ASSERT_TRUE(d.db().exec("DROP TABLE ota_staged_artifacts"));
  EXPECT_FALSE(run_gc(d.store()));
  EXPECT_EQ(d.retained().size(), 5u);
}

TEST(RetentionGc, SupersededRetainedRowsBecomeSupersededInventoryRows) {
  Device d;
  d.retain("d10", "tool", "1.0", 1);
  d.retain("d11", "tool", "1.1", 2);
  ASSERT_TRUE(d.db().exec("UPDATE ota_retained_artifacts SET superseded = 1 WHERE sha256 = 'd10'"));
  state::TenantStamp tenant{"dev-3", "proj", "fleet"};
  ASSERT_TRUE(sync_superseded_inventory_rows(d.store(), d.inventory_store(), tenant));
  auto rows = must(d.inventory_store().list_rows<zorvik_agent::inventory::store::InventoryRow>());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "ota_component");
  EXPECT_EQ(rows[0].source, "zorvik");
  EXPECT_EQ(rows[0].name, "tool");
  EXPECT_EQ(rows[0].version, "1.0");
  EXPECT_EQ(rows[0].installed_at, "2026-01-01T00:00:00.000000000Z");
  EXPECT_TRUE(zorvik::parse_rfc3339(rows[0].collected_at));
  EXPECT_EQ(rows[0].tenant, tenant);
  EXPECT_TRUE(rows[0].superseded);
}

// ---- the enumerate block -------------------------------------------------------

TEST_F(RetentionStore, EnumerateBlock) {
  struct Step {
    std::string message;
    std::optional<bool> applied;  // none: an error
    std::string stored_rev;       // afterwards; "-" for none
  };
  const Step steps[] = {
      {R"({"windows":{}})", false, "-"},
      {R"({"retention":{"retention_rev":"r0","keep_per_provides":0,"computed_at":"2026-01-02T00:00:00Z"}})", false,
       "-"},
      {R"({"retention":{"retention_rev":"r0","computed_at":"2026-01-02T00:00:00Z"}})", std::nullopt, "-"},
      {R"({"retention":{"retention_rev":"r0","retention_rev":"r1","keep_per_provides":2,)"
       R"("computed_at":"2026-01-02T00:00:00Z"}})",
       std::nullopt, "-"},
      {R"({"retention":{"retention_rev":"r1","keep_per_provides":2,"computed_at":"2026-01-02T00:00:00Z","x":1}})", true,
       "r1"},
      {R"({"retention":{"retention_rev":"r1","keep_per_provides":3,"computed_at":"2026-01-03T00:00:00Z"}})", false,
       "r1"},
      {R"({"retention":{"retention_rev":"r2","keep_per_provides":3,"computed_at":"2026-01-01T00:00:00Z"}})", false,
       "r1"},
      {R"({"retention":{"retention_rev":"r3","keep_per_provides":3,"computed_at":"not a time"}})", true, "r3"},
      {R"({"retention":{"retention_rev":"","keep_per_provides":4,"computed_at":"2026-01-04T00:00:00Z"}})", true, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.message);
    auto applied = apply_enumerate_retention_block(*store_, must(zorvik::parse_json_node(s.message)));
    if (s.applied) {
      ASSERT_TRUE(applied) << applied.error().render();
      EXPECT_EQ(*applied, *s.applied);
    } else {
      EXPECT_FALSE(applied);
    }
    auto meta = must(store_->load_retention_meta());
    EXPECT_EQ(meta ? meta->retention_rev : "-", s.stored_rev);
  }
  EXPECT_EQ(must(store_->load_retention_meta()), (state::RetentionSetMeta{"", "2026-01-04T00:00:00Z", 4}));
}

// ---- the control through a broker ------------------------------------------------

constexpr std::string_view kKey = "retention-test-key";

zorvik_core::security::SecurityPolicy signed_policy() {
  zorvik_core::security::SecurityPolicy p;
  p.signed_control.key = std::string(kKey);
  p.normalize();
  return p;
}

// A control message carrying `data`, signed with `key` (unsigned when empty).
std::string control(const Json& data, std::string_view key = kKey) {
  static std::atomic<int> nonces{0};
  zorvik_core::security::ControlMessage m;
  m.data = data;
  m.timestamp = zorvik::rfc3339(zorvik::now());
  m.nonce = "n-" + std::to_string(++nonces);
  Json j = {{"data", data}, {"timestamp", m.timestamp}, {"nonce", m.nonce}};
  if (!key.empty()) {
    auto sig = must(zorvik_core::security::compute_control_signature(key, m));
    j["signature"] = zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  }
  return j.dump();
}

Json set_body(const std::string& rev, int keep, const std::string& computed_at) {
  return {{"retention_rev", rev}, {"keep_per_provides", keep}, {"computed_at", computed_at}};
}

class RetentionControl : public state::testing::StateStoreTest {
 protected:
  static void SetUpTestSuite() {
    auto b = zt::MosquittoBroker::start();
    if (!b) throw std::runtime_error(b.error().render());
    broker_ = std::move(*b).release();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void TearDown() override {
    if (transport_) {
      EXPECT_TRUE(transport_->close());
    }
  }

  // Starts the handler for the device id padded with blanks, as a certificate may hold it.
  void start_handler() {
    auto t =
        zorvik_core::transport::MqttTransport::create(broker_->url(), "retention-test", "", "", 30s, true, {}, 131'072);
    ASSERT_TRUE(t) << t.error().render();
    transport_ = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(*t));
    ASSERT_TRUE(transport_->connect());
    ASSERT_TRUE(zt::eventually([&] { return transport_->is_connected(); }));
    handler_ = std::make_shared<RetentionSetHandler>(" dev-7 ", signed_policy(), store_, transport_);
    EXPECT_EQ(handler_->set_topic(), "$vantrel/devices/dev-7/ota-retention/set");
    auto started = handler_->start();
    ASSERT_TRUE(started) << started.error().render();
    ASSERT_TRUE(broker_->wait_for_log("Sending SUBACK to retention-test")) << broker_->log();
  }

  void publish(const std::string& payload) {
    auto sent = broker_->publish("$vantrel/devices/dev-7/ota-retention/set", payload);
    ASSERT_TRUE(sent) << sent.error().render();
  }

  std::vector<state::OutboxRow> acks() {
    std::vector<state::OutboxRow> out;
    for (auto& r : must(store_->outbox()->outbox_drain_due(100))) {
      if (r.topic == "$vantrel/devices/dev-7/ota-retention/ack") out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> ack_payloads() {
    std::vector<std::string> out;
    for (const auto& r : acks()) out.push_back(r.payload);
    return out;
  }

  static inline zt::MosquittoBroker* broker_ = nullptr;
  std::shared_ptr<zorvik_core::transport::MqttTransport> transport_;
  std::shared_ptr<RetentionSetHandler> handler_;
};

// Messages are handled in their order: once a later set is acknowledged, the
// earlier ones were handled, and a refused or stale one left nothing behind.
TEST_F(RetentionControl, NewerSetsAreStoredAndAcknowledgedOthersDroppedSilently) {
  ASSERT_TRUE(store_->refresh_tenant("proj-1", "fleet-1"));
  start_handler();

  publish(control(set_body("r0", 0, "2026-01-01T00:00:00Z")));                           // keeps nothing: refused
  publish(control(set_body("rU", 2, "2026-01-01T00:00:00Z"), ""));                       // unsigned
  publish(control(set_body("rK", 2, "2026-01-01T00:00:00Z"), "other-key"));              // signed with another key
  publish(control({{"retention_rev", "rM"}, {"computed_at", "2026-01-01T00:00:00Z"}}));  // incomplete body
  publish(control(set_body("r1", 2, "2026-01-02T00:00:00Z")));
  ASSERT_TRUE(zt::eventually([&] { return !acks().empty(); }));
  EXPECT_EQ(ack_payloads(), std::vector<std::string>{R"({"retention_rev":"r1"})"});
  EXPECT_EQ(must(store_->load_retention_meta()), (state::RetentionSetMeta{"r1", "2026-01-02T00:00:00Z", 2}));
  auto row = acks().front();
  EXPECT_EQ(row.device_id, " dev-7 ");  // the stamp carries the id as given; only topics trim it
  EXPECT_EQ(row.project_id, "proj-1");
  EXPECT_EQ(row.fleet_id, "fleet-1");
  EXPECT_EQ(row.deployment_id, std::nullopt);
  EXPECT_FALSE(row.terminal);

  publish(control(set_body("r1", 5, "2026-01-05T00:00:00Z")));  // the same revision
  publish(control(set_body("r2", 5, "2026-01-01T12:00:00Z")));  // computed earlier
  publish(control(set_body("", 3, "2026-01-03T00:00:00Z")));    // a blank revision is a revision like any other
  ASSERT_TRUE(zt::eventually([&] { return acks().size() == 2; }));
  EXPECT_EQ(ack_payloads(), (std::vector<std::string>{R"({"retention_rev":"r1"})", R"({"retention_rev":""})"}));
  EXPECT_EQ(must(store_->load_retention_meta()), (state::RetentionSetMeta{"", "2026-01-03T00:00:00Z", 3}));
}

}  // namespace
