#pragma once
// Shared pieces of the OTA engine benchmarks: a device wired as the agent's
// composition root wires its OTA peer (trust seeded from enrolment metadata
// holding a "platform" key, a state.db in the system's temporary folder, the
// engine built whole, recovery, then the engine's workers and the
// prestager), signed one-step plans, and the control envelope they travel in.

#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/json.hpp"
#include "common/json_record.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "enrollment/metadata.hpp"
#include "ota/engine/engine.hpp"
#include "ota/engine/prestager.hpp"
#include "ota/manifest/manifest.hpp"
#include "ota/process/process_runner.hpp"
#include "ota/state/state_store.hpp"
#include "outbox/drainer.hpp"
#include "runtime/storage.hpp"
#include "security/control_message.hpp"
#include "testing/test_signer.hpp"
#include "trust/key_topics/trust_rotation.hpp"

namespace zorvik::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::abort();
}

template <class T>
T must(zorvik::Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().render()));
  return std::move(*r);
}
inline void must(const zorvik::Status& s, const char* what) {
  if (!s) die(fmt::format("{}: {}", what, s.error().render()));
}

inline const zorvik::testing::TestSigner& platform_signer() {
  static const auto signer = must(zorvik::testing::TestSigner::generate(), "platform key");
  return signer;
}

// A temporary folder, removed with its contents.
struct BenchDir {
  explicit BenchDir(const char* prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / fmt::format("{}-XXXXXX", prefix)).string();
    if (!::mkdtemp(tmpl.data())) die("mkdtemp");
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  std::filesystem::path path;
};

// A plan of one component whose one `run_process` step runs /bin/true,
// under `window_policy` when one is given.
inline zorvik_agent::ota::manifest::Manifest true_plan(const std::string& deployment_id,
                                                       std::optional<std::string> window_policy = std::nullopt) {
  namespace manifest = zorvik_agent::ota::manifest;
  manifest::Manifest m;
  m.manifest_version = 1;
  m.deployment_id = deployment_id;
  m.release_id = "rel-1";
  m.issued_at = "2026-01-01T00:00:00Z";
  m.window_policy = std::move(window_policy);
  manifest::Component c;
  c.component_id = "c1";
  c.name = "tool";
  manifest::Step s;
  s.step_id = "s1";
  s.role = "install";
  s.primitive = "run_process";
  s.params.program = "/bin/true";
  s.timeout_secs = 60;
  s.idempotency_key = "key-s1";
  c.steps.push_back(std::move(s));
  m.components.push_back(std::move(c));
  return m;
}

// The manifest signed by the platform key over the compact sorted form.
inline std::string signed_manifest(const zorvik_agent::ota::manifest::Manifest& m) {
  zorvik::JsonWriter w;
  m.write(w);
  Json doc = Json::parse(w.take());
  doc.erase("signature");
  doc["signature"] = must(platform_signer().sign_digest_hex(zorvik::testing::TestSigner::digest(doc.dump())), "sign");
  return doc.dump();
}

inline constexpr const char* kControlKey = "bench-fleet-control-key";

// A control envelope carrying `data`, signed now under a fresh nonce.
inline std::string control_envelope(const Json& data) {
  static std::atomic<int> nonces{0};
  zorvik_core::security::ControlMessage m;
  m.action = "apply";
  m.data = data;
  m.timestamp = zorvik::rfc3339(zorvik::now());
  m.nonce = fmt::format("bench-{}", ++nonces);
  auto sig = must(zorvik_core::security::compute_control_signature(kControlKey, m), "control signature");
  Json j = {{"action", m.action}, {"timestamp", m.timestamp}, {"nonce", m.nonce}, {"data", *m.data}};
  j["signature"] = zorvik::hex_lower(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
  return j.dump();
}

// The OTA side of a device: state.db with its trust, and the engine over
// `transport`. `start` runs what the agent's root runs once the
// subscriptions are in place: the outbox's drainer with the engine's turn
// work, recovery, the engine's workers (picker, window timer, held poll) and
// the prestager.
class BenchDevice {
 public:
  BenchDevice(const char* prefix, std::shared_ptr<zorvik_core::transport::Transport> transport,
              const std::string& root_topic)
      : dir_(prefix) {
    namespace en = zorvik_core::enrollment;
    namespace engine = zorvik_agent::ota::engine;
    en::OtaTrustKeyWire key;
    key.key_id = "platform-1";
    key.fingerprint = platform_signer().fingerprint();
    key.algorithm = "ecdsa-p256";
    key.pem = platform_signer().public_key_pem();
    en::OtaTrustSetWire set;
    set.trust_version = 1;
    set.keys = {key};
    en::Metadata metadata;
    metadata.org_id = "org-1";
    metadata.ota_trust_set = set;
    std::filesystem::create_directories(dir_.path / "certs");
    must(en::write_metadata(dir_.path / "certs" / "metadata.json", metadata), "metadata");
    root_ = dir_.path / "root";
    store_ = must(zorvik_agent::ota::state::OtaStateStore::open(zorvik_agent::ota::state::default_state_db_path(root_)),
                  "state.db");
    must(zorvik_agent::trust::key_topics::seed_trust_from_metadata(*store_->trust(),
                                                                   dir_.path / "certs" / "metadata.json"),
         "trust seeding");
    std::filesystem::create_directories(dir_.path / "tmp");

    engine::EngineDeps deps;
    deps.config.agent_version = "5.0.8";
    deps.storage = std::make_shared<zorvik_core::runtime::MemoryStorage>();
    deps.transport = transport;
    deps.root = root_;
    deps.temp_dir = dir_.path / "tmp";
    deps.topics = engine::OtaTopics::under(root_topic);
    deps.process_runner = std::make_shared<zorvik_agent::ota::process::CommandProcessRunner>();
    deps.store = store_;
    deps.device_id = "dev-1";
    deps.agent_version = "5.0.8";
    engine_ = engine::OtaEngine::create(std::move(deps));
    transport_ = std::move(transport);
  }

  ~BenchDevice() {
    drainer_.stop();
    if (prestager_) prestager_->stop();
    engine_->stop();
    if (!engine_->wait_quiet(std::chrono::seconds(30))) die("engine threads still running");
  }
  BenchDevice(const BenchDevice&) = delete;
  BenchDevice& operator=(const BenchDevice&) = delete;

  void start_outbox_drainer() {
    zorvik_agent::outbox::Drainer drainer(store_->outbox(), transport_, std::chrono::seconds(10));
    for (auto& work : engine_->outbox_turn_work()) drainer.add_turn_work(std::move(work));
    drainer_.start(std::move(drainer), store_->outbox());
  }

  void start() {
    start_outbox_drainer();
    must(engine_->recover_from_interrupted_update(), "update recovery");
    must(engine_->recover_interrupted_plan_steps(), "step recovery");
    engine_->start();
    prestager_ = zorvik_agent::ota::engine::prestage::Prestager::start(store_, nullptr, engine_->grants(), root_,
                                                                       "dev-1", false);
  }

  const std::shared_ptr<zorvik_agent::ota::engine::OtaEngine>& engine() const { return engine_; }
  const std::shared_ptr<zorvik_agent::ota::state::OtaStateStore>& store() const { return store_; }
  std::filesystem::path state_db() const { return zorvik_agent::ota::state::default_state_db_path(root_); }

  // A read-only connection beside the engine's, for watching its tables.
  zorvik::sqlite::Database watcher() const {
    zorvik::sqlite::OpenOptions o;
    o.read_only = true;
    o.busy_timeout = std::chrono::seconds(5);
    return must(zorvik::sqlite::Database::open(state_db(), o), "watch state.db");
  }

 private:
  BenchDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<zorvik_agent::ota::state::OtaStateStore> store_;
  std::shared_ptr<zorvik_agent::ota::engine::OtaEngine> engine_;
  std::unique_ptr<zorvik_agent::ota::engine::prestage::Prestager> prestager_;
  std::shared_ptr<zorvik_core::transport::Transport> transport_;
  zorvik_agent::outbox::DrainerThread drainer_;
};

// One integer from `sql` (a single-row, single-column query).
inline std::int64_t query_int(zorvik::sqlite::Database& db, const char* sql) {
  auto stmt = must(db.prepare_cached(sql), "prepare");
  if (!must(stmt.step(), "step")) die("no row");
  return must(stmt.column<std::int64_t>(0), "column");
}

}  // namespace zorvik::bench
