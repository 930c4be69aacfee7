#pragma once
// What the OTA engine's tests share: an engine over a real state.db in a
// temporary root, in-memory module storage, a transport the test chooses
// (in-memory by default), and manifests signed at test time by an
// organisation "platform" key that is seeded as the trust set.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_record.hpp"
#include "common/sqlite.hpp"
#include "ota/engine/engine.hpp"
#include "ota/manifest/manifest.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/state/state_store.hpp"
#include "outbox/drainer.hpp"
#include "runtime/storage.hpp"
#include "support/signed_artifact_fixture.hpp"
#include "testing/env.hpp"
#include "testing/eventually.hpp"
#include "testing/results.hpp"
#include "testing/test_signer.hpp"
#include "transport/memory_transport.hpp"
#include "transport/mqtt_transport.hpp"
#include "trust/signing/trust_set.hpp"

namespace zorvik_agent::testing {

inline constexpr std::string_view kEngineDevice = "dev-1";
inline constexpr std::string_view kEngineRootTopic = "zorvik/devices/dev-1";

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform_signer_ = new zorvik::testing::TestSigner(zorvik::testing::must(zorvik::testing::TestSigner::generate()));
  }
  static void TearDownTestSuite() {
    delete platform_signer_;
    platform_signer_ = nullptr;
  }

  void SetUp() override {
    auto opened = ota::state::OtaStateStore::open(ota::state::default_state_db_path(root()));
    ASSERT_TRUE(opened) << opened.error().render();
    store_ = std::move(*opened);
    storage_ = std::make_shared<zorvik_core::runtime::MemoryStorage>();
    if (!transport_) {
      auto memory = std::make_shared<zorvik_core::transport::MemoryTransport>();
      ASSERT_TRUE(memory->connect());
      memory_ = memory;
      transport_ = memory;
    }
    if (seed_platform_trust_) {
      // The trust set: one active "platform" key, the suite's signer.
      ota::testing::seed_platform_trust(*store_, *platform_signer_);
      if (HasFatalFailure()) return;
    }
    engine_ = ota::engine::OtaEngine::create(deps());
  }

  void TearDown() override {
    drainer_.stop();
    if (engine_) {
      engine_->stop();
      EXPECT_TRUE(engine_->wait_quiet(std::chrono::seconds(30))) << "engine threads still running";
    }
    if (mqtt_) (void)mqtt_->close();
  }

  // The engine's transport: the MQTT client connected to the broker at
  // `url` (call before EngineTest::SetUp).
  void connect_mqtt(const std::string& url) {
    using namespace std::chrono_literals;
    auto made =
        zorvik_core::transport::MqttTransport::create(url, std::string(kEngineDevice), "", "", 30s, true, {}, 0);
    ASSERT_TRUE(made) << made.error().render();
    mqtt_ = std::make_shared<zorvik_core::transport::MqttTransport>(std::move(*made));
    ASSERT_TRUE(mqtt_->connect());
    ASSERT_TRUE(zorvik::testing::eventually([&] { return mqtt_->is_connected(); }));
    transport_ = mqtt_;
  }

  // The outbox's drainer as the agent runs it, with the engine's turn work.
  void start_outbox_drainer() {
    outbox::Drainer drainer(store_->outbox(), transport_, outbox_publish_timeout_);
    for (auto& work : engine_->outbox_turn_work()) drainer.add_turn_work(std::move(work));
    drainer_.start(std::move(drainer), store_->outbox());
  }

  // What the engine is built from; tests change it before SetUp builds the
  // engine (in their own SetUp, before calling this one) or build another.
  virtual ota::engine::EngineDeps deps() {
    ota::engine::EngineDeps d;
    d.config.agent_version = "5.0.8";
    d.storage = storage_;
    d.transport = transport_;
    d.root = root();
    d.temp_dir = dir_ / "tmp";
    d.topics = ota::engine::OtaTopics::under(kEngineRootTopic);
    d.process_runner = std::make_shared<ota::process::CommandProcessRunner>();
    d.store = store_;
    d.device_id = std::string(kEngineDevice);
    d.agent_version = "5.0.8";
    d.grant_wait = std::chrono::milliseconds(200);
    return d;
  }

  // Builds the engine again from deps() as `edit` changes them; the engine
  // before it is stopped first.
  void rebuild_engine(const std::function<void(ota::engine::EngineDeps&)>& edit) {
    if (engine_) {
      engine_->stop();
      EXPECT_TRUE(engine_->wait_quiet(std::chrono::seconds(30)));
    }
    auto d = deps();
    edit(d);
    engine_ = ota::engine::OtaEngine::create(std::move(d));
  }

  std::filesystem::path root() const { return dir_.path() / "root"; }

  // A one-component manifest whose step runs `script` with /bin/sh -c.
  static ota::manifest::Manifest shell_manifest(std::string deployment_id, std::string release_id = "rel-1",
                                                std::string issued_at = "2026-01-01T00:00:00Z",
                                                std::string script = "true") {
    ota::manifest::Manifest m;
    m.manifest_version = 1;
    m.deployment_id = std::move(deployment_id);
    m.release_id = std::move(release_id);
    m.issued_at = std::move(issued_at);
    ota::manifest::Component c;
    c.component_id = "c1";
    c.name = "tool";
    ota::manifest::Step s;
    s.step_id = "s1";
    s.role = "install";
    s.primitive = "run_process";
    s.params.program = "/bin/sh";
    s.params.args = {"-c", std::move(script)};
    s.timeout_secs = 60;
    s.idempotency_key = "key-s1";
    c.steps.push_back(std::move(s));
    m.components.push_back(std::move(c));
    return m;
  }

  // The manifest as JSON (declaration order), without a signature.
  static zorvik::Json manifest_json(const ota::manifest::Manifest& m) {
    zorvik::JsonWriter w;
    m.write(w);
    return zorvik::Json::parse(w.take());
  }

  // `doc` signed by the platform key (or `by`): `signature` over the compact
  // sorted form without it.
  static std::string sign(zorvik::Json doc, const zorvik::testing::TestSigner* by = nullptr) {
    doc.erase("signature");
    doc["signature"] = zorvik::testing::must(
        (by ? by : platform_signer_)->sign_digest_hex(zorvik::testing::TestSigner::digest(doc.dump())));
    return doc.dump();
  }
  static std::string signed_manifest(const ota::manifest::Manifest& m) { return sign(manifest_json(m)); }

  // Every outbox row on `topic` (of the deployment, when one is given), in
  // enqueue order, whether due or not.
  std::vector<ota::state::OutboxRow> outbox_rows(const std::optional<std::string>& deployment_id,
                                                 const std::optional<std::string>& topic = std::nullopt) {
    // A second connection beside the engine's: it waits out the engine's
    // write lock (a WAL checkpoint, a late commit) like the engine does.
    auto db = zorvik::testing::must(zorvik::sqlite::Database::open(ota::state::default_state_db_path(root()),
                                                                   {.busy_timeout = std::chrono::seconds(5)}));
    auto stmt = zorvik::testing::must(
        db.prepare("SELECT id, topic, payload, terminal, deployment_id FROM ota_report_outbox "
                   "WHERE (?1 IS NULL OR deployment_id = ?1) AND (?2 IS NULL OR topic = ?2) ORDER BY id"));
    EXPECT_TRUE(stmt.bind(1, deployment_id));
    EXPECT_TRUE(stmt.bind(2, topic));
    std::vector<ota::state::OutboxRow> out;
    while (zorvik::testing::must(stmt.step())) {
      auto& r = out.emplace_back();
      r.id = zorvik::testing::must(stmt.column<std::int64_t>(0));
      r.topic = zorvik::testing::must(stmt.column<std::string>(1));
      r.payload = zorvik::testing::must(stmt.column<std::string>(2));
      r.terminal = zorvik::testing::must(stmt.column<std::int64_t>(3)) != 0;
      r.deployment_id = zorvik::testing::must(stmt.column<std::optional<std::string>>(4));
    }
    return out;
  }
  // Every outbox row's payload as JSON, in enqueue order (read from the
  // table: the outbox hands out only the head of each deployment's queue).
  std::vector<zorvik::Json> outbox_reports() {
    std::vector<zorvik::Json> out;
    for (const auto& row : outbox_rows(std::nullopt)) out.push_back(zorvik::Json::parse(row.payload));
    return out;
  }

  // The bytes the in-memory transport recorded on the request topic.
  std::vector<std::string> request_bytes() const {
    std::vector<std::string> out;
    if (!memory_) return out;
    const auto topic = ota::engine::OtaTopics::under(kEngineRootTopic).request;
    for (const auto& m : memory_->history())
      if (m.topic == topic) out.push_back(m.payload);
    return out;
  }
  // The same as JSON.
  std::vector<zorvik::Json> requests() const {
    std::vector<zorvik::Json> out;
    for (const auto& bytes : request_bytes()) out.push_back(zorvik::Json::parse(bytes));
    return out;
  }

  static inline zorvik::testing::TestSigner* platform_signer_ = nullptr;

  zorvik::testing::TempDir dir_;  // outlives the store
  bool seed_platform_trust_ = true;
  std::shared_ptr<ota::state::OtaStateStore> store_;
  std::shared_ptr<zorvik_core::runtime::MemoryStorage> storage_;
  std::shared_ptr<zorvik_core::transport::Transport> transport_;
  std::shared_ptr<zorvik_core::transport::MemoryTransport> memory_;
  std::shared_ptr<zorvik_core::transport::MqttTransport> mqtt_;
  std::shared_ptr<ota::engine::OtaEngine> engine_;
  // How long the drainer waits for the broker to confirm one report.
  std::chrono::nanoseconds outbox_publish_timeout_ = std::chrono::seconds(10);
  outbox::DrainerThread drainer_;
};

}  // namespace zorvik_agent::testing
