#include "module/module.hpp"

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/profile.hpp"
#include "module/capture.hpp"
#include "module/control.hpp"
#include "module/drain.hpp"
#include "module/managed.hpp"
#include "runtime/module_context.hpp"
#include "secondary/uploads.hpp"
#include "security/control_message.hpp"
#include "security/security_policy.hpp"
#include "source/catalog.hpp"
#include "source/identity.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "sqlite_replication_engine/watcher.hpp"
#include "state/state_store.hpp"
#include "transport/transport.hpp"
#include "wire/messages.hpp"

namespace zorvik::sqlite_replication {

namespace fs = std::filesystem;
using sqlite_replication_engine::SourceChangeWatcher;

namespace {

constexpr std::string_view kLogTarget = "sqlite_replication::module";
// A state store opened for a source whose file another process replaced.
constexpr std::string_view kStateReplaced = "state database was replaced";

bool source_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

// ---- control channel

bool ControlChannel::try_send(std::string payload) {
  {
    std::lock_guard guard(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(payload));
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> ControlChannel::try_receive() {
  std::lock_guard guard(mu_);
  if (queue_.empty()) return std::nullopt;
  std::string out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

std::optional<std::string> ControlChannel::receive_for(std::chrono::nanoseconds timeout) {
  std::unique_lock guard(mu_);
  cv_.wait_for(guard, timeout, [&] { return !queue_.empty() || closed_ || woken_; });
  woken_ = false;
  if (queue_.empty()) return std::nullopt;
  std::string out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

void ControlChannel::wake() {
  {
    std::lock_guard guard(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void ControlChannel::close() {
  {
    std::lock_guard guard(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ControlChannel::closed() const {
  std::lock_guard guard(mu_);
  return closed_;
}

std::uint64_t identity_period(std::chrono::nanoseconds turn) {
  const auto s = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(turn).count());
  return std::max<std::uint64_t>(1, 30 / std::max<std::uint64_t>(1, s));
}

// ---- source worker

struct SqliteReplicationModule::Worker {
  std::shared_ptr<RuntimeBindings> bindings;
  std::shared_ptr<ControlChannel> channel;
  std::shared_ptr<std::atomic<bool>> stop;
  std::chrono::nanoseconds turn{};
  std::uint64_t period = 1;
  std::shared_ptr<const WorkerHooks> hooks;
  // Granted PUTs, beside the worker.
  std::unique_ptr<secondary::BackgroundUploads> uploads;
  std::atomic<bool> ended{false};
  std::thread thread;

  void run();

 private:
  void handle(const std::string& payload) {
    ControlHooks h;
    h.start_upload = [this](secondary::GrantedUpload granted, const wire::ControlMessage& grant) {
      return uploads->start(std::move(granted), grant);
    };
    h.flush_due = &flush_due;
    if (auto st = handle_control(*bindings, payload, h); !st) control_failed(st.error());
  }
  void control_failed(const Error& e) {
    log::warn(kLogTarget, "sqlite replication control failed", {{"error", e.render()}});
  }
  // A grant whose PUT ended is finished here: completed and acknowledged,
  // or its failure logged as any control's.
  void collect_uploads() {
    for (auto& done : uploads->take_finished()) {
      Status st = std::move(done.put);
      if (st) st = secondary::complete_granted_upload(*bindings, done.granted);
      if (st) st = acknowledge_control(*bindings, done.grant);
      if (!st) control_failed(st.error());
    }
  }
  void hook(const std::function<void(const std::string&)> WorkerHooks::*which) {
    if (hooks && (*hooks).*which) ((*hooks).*which)(bindings->source_path);
  }
  // Up to one turn for a control; a control is carried out at once. After a
  // pass that left more than a batch behind, the next turn starts at once.
  void wait() {
    if (backlog) {
      backlog = false;
      return;
    }
    if (auto payload = channel->receive_for(turn)) handle(*payload);
  }
  std::string stored(std::string_view key) { return bindings->state->meta_value(key).value_or(""); }
  // The kept connection's view of the source's commits; none without one.
  std::optional<std::int64_t> version() {
    if (!conn) return std::nullopt;
    auto v = sqlite_replication_engine::current_data_version(*conn);
    return v ? std::optional<std::int64_t>(*v) : std::nullopt;
  }
  // A bootstrap that changed nothing, with nothing committed since, would
  // change nothing again: such turns leave it out, so that a quiet source
  // costs a data version read a turn, and on identity turns the check that
  // the state store is still this source's.
  bool settled() {
    if (!settled_at || version() != settled_at) return false;
    return turns % period != 0 || bindings->state->ensure_owned();
  }
  // No batch, buffer or upload of any table waits in the state store.
  bool nothing_queued() {
    auto tables = bindings->state->pending_tables();
    return tables && tables->empty();
  }
  // Whether anything was committed since the watcher's last look; an error
  // counts as a change and drops the connection.
  bool source_changed() {
    if (!conn) return true;
    bool broken = false;
    const bool changed = bindings->change_watcher.with([&](std::optional<SourceChangeWatcher>& w) {
      if (!w) return true;
      auto r = w->has_changed(*conn);
      if (!r) {
        broken = true;
        return true;
      }
      return *r;
    });
    if (broken) conn.reset();
    return changed;
  }
  void turn_body();

  std::string db_identity;
  std::string file_identity;
  std::optional<sqlite::Database> conn;
  std::uint64_t turns = 0;
  bool announce = true;
  std::optional<std::int64_t> settled_at;
  bool backlog = false;
  bool retry = false;
  // A control left rows for the next flush.
  bool flush_due = false;
};

void SqliteReplicationModule::Worker::run() {
  db_identity = stored(state::kSourceDbIdentity);
  file_identity = stored(state::kSourceFileIdentity);
  (void)run_source_thread([&] {
    while (!stop->load()) {
      turn_body();
      hook(&WorkerHooks::turn_ended);
      wait();
    }
  });
  // A PUT under way ends here; its upload stays pending for the next start.
  uploads->stop();
  conn.reset();
  ended.store(true);
}

void SqliteReplicationModule::Worker::turn_body() {
  RuntimeBindings& b = *bindings;
  const std::string& db = b.source_path;
  collect_uploads();
  while (auto payload = channel->try_receive()) handle(*payload);

  if (announce) {
    bool bootstrap_failed = false;
    if (auto st = bootstrap_announce(b, &bootstrap_failed); !st) {
      const std::string text = st.error().render();
      // A state file replaced under the worker stays replaced: whichever
      // step finds it, the worker is failed, not retried for ever. A set-up
      // that keeps failing (a telemetry table without its timestamp column)
      // fails the worker as it does in regular turns, so that health and
      // details name it rather than a source that only seems slow.
      if (bootstrap_failed || text.find(kStateReplaced) != std::string::npos) b.set_fatal_error(text);
      log::warn(kLogTarget, "sqlite replication bootstrap announce deferred; retrying", {{"error", text}, {"db", db}});
      return;
    }
  } else if (source_exists(db) && !settled()) {
    const auto before = version();
    if (auto st = bootstrap_tables(b); !st) {
      settled_at.reset();
      b.set_fatal_error(st.error().render());
      log::warn(kLogTarget, "sqlite replication bootstrap page failed", {{"error", st.error().render()}});
      return;
    }
    b.set_fatal_error(std::nullopt);
    const auto after = version();
    settled_at = before && before == after ? after : std::nullopt;
  }

  const bool identity_turn = turns % period == 0 || !conn;
  ++turns;
  bool changed = true;
  if (identity_turn) {
    // A settled source with nothing committed needs no flush after the
    // check either; the new connection carries the settled state over.
    const bool was_settled = settled_at && version() == settled_at;
    // The new connection takes its view of the commits before the old one
    // looks for the last time: a commit between the two is seen by one.
    auto ro = sqlite_replication_engine::open_source_ro(db);
    std::optional<SourceChangeWatcher> fresh;
    if (ro) {
      if (auto watcher = SourceChangeWatcher::create(*ro)) fresh = std::move(*watcher);
    }
    hook(&WorkerHooks::between_connections);
    const bool quiet = was_settled && !source_changed() && !retry && !flush_due && nothing_queued();
    settled_at.reset();
    conn.reset();
    if (!ro) {
      announce = false;
      return;
    }
    const std::string instance = read_db_instance_id(*ro).value_or(std::nullopt).value_or("");
    const std::string file = state::file_identity(db).value_or("");
    if (!db_identity.empty() && !file_identity.empty() && instance == db_identity && file == file_identity) {
      conn = std::move(*ro);
      announce = false;
      if (quiet) {
        settled_at = fresh ? std::optional<std::int64_t>(fresh->last_version()) : version();
        changed = false;
      }
    } else {
      ro = {};
      fresh.reset();
      // Another incarnation of the source: set up again, then announced again.
      if (bootstrap_tables(b)) {
        announce = true;
        db_identity = stored(state::kSourceDbIdentity);
        file_identity = stored(state::kSourceFileIdentity);
      } else {
        announce = false;
      }
      auto again = sqlite_replication_engine::open_source_ro(db);
      if (!again) return;
      conn = std::move(*again);
      if (auto watcher = SourceChangeWatcher::create(*conn)) fresh = std::move(*watcher);
    }
    if (fresh) b.change_watcher.with([&](std::optional<SourceChangeWatcher>& w) { w = std::move(*fresh); });
  } else {
    changed = source_changed();
    announce = false;
  }

  // A failed pass is tried again on the next turn, changes or not: what it
  // could not send waits in the state store.
  if ((!changed && !retry && !flush_due) || b.is_frozen()) return;
  flush_due = false;
  auto st = flush_all_tables(b, &backlog);
  retry = !st;
  if (!st) {
    const std::string text = st.error().render();
    if (text.find(kStateReplaced) != std::string::npos) b.set_fatal_error(text);
    log::warn(kLogTarget, "sqlite replication flush_all_tables failed", {{"error", text}, {"db", db}});
  }
}

// ---- module

SqliteReplicationModule::SqliteReplicationModule(SqliteReplicationConfig config) : config_(std::move(config)) {}

SqliteReplicationModule::~SqliteReplicationModule() {
  stop_flag_->store(true);
  close_channels();
  join_workers();
}

void SqliteReplicationModule::close_channels() {
  {
    std::lock_guard guard(*senders_mu_);
    senders_->clear();
  }
  for (auto& w : workers_) w->channel->close();
}

void SqliteReplicationModule::join_workers() {
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  workers_.clear();
}

Status SqliteReplicationModule::init(zorvik_core::ModuleContext& ctx) {
  data_dir_ = ctx.config().data_dir;
  ZV_TRY(prepare_running_config(config_, ctx.config().data_dir));
  return {};
}

Status SqliteReplicationModule::start(zorvik_core::ModuleContext& ctx) {
  ZV_TRY(start_sources(ctx));
  restart_failure_.reset();
  return {};
}

Status SqliteReplicationModule::start_sources(zorvik_core::ModuleContext& ctx) {
  if (trim(config_.source_db_path).empty()) return {};
  stop_flag_->store(false);
  transport_ = ctx.transport();

  std::vector<SqliteReplicationConfig> sources;
  sources.push_back(config_);
  sources.front().extra_sources.clear();
  for (const auto& extra : config_.extra_sources) sources.push_back(extra);

  for (std::size_t i = 0; i < sources.size(); ++i) {
    SqliteReplicationConfig& source = sources[i];
    source.managed = config_.managed;
    const std::string label = source.label(i);
    auto store = ZV_TRY(state::StateStore::open(source.state_db_path));
    store->set_quarantine_bound(source.local_retention_bytes);
    auto bindings = RuntimeBindings::from_context(ctx, source, store);
    ZV_TRY(bind_runtime_source_owner(*bindings));
    if (auto ro = sqlite_replication_engine::open_source_ro(bindings->source_path)) {
      if (auto watcher = SourceChangeWatcher::create(*ro))
        bindings->change_watcher.with([&](std::optional<SourceChangeWatcher>& w) { w = std::move(*watcher); });
    }

    if (!source_exists(bindings->source_path)) {
      if (!config_.managed) return fail("sqlite source does not exist: " + bindings->source_path);
    } else {
      ZV_TRY(bootstrap_tables(*bindings));
    }

    auto channel = std::make_shared<ControlChannel>();
    auto worker = std::make_shared<Worker>();
    worker->bindings = bindings;
    worker->channel = channel;
    worker->stop = stop_flag_;
    worker->turn = source.flush_interval.value_or(kDefaultFlushInterval);
    worker->period = identity_period(worker->turn);
    worker->hooks = hooks_;
    worker->uploads = std::make_unique<secondary::BackgroundUploads>(bindings, secondary::UploadOptions{},
                                                                     [channel] { channel->wake(); });
    try {
      worker->thread = std::thread([w = worker.get()] { w->run(); });
    } catch (const std::system_error&) {
      return fail("failed to spawn thread");
    }
    bindings_.push_back(bindings);
    workers_.push_back(worker);
    // A sender already held under the label is dropped, not closed: that
    // worker gets no more controls but keeps its cadence.
    std::lock_guard guard(*senders_mu_);
    (*senders_)[label] = channel;
  }

  if (subscribed_) return {};
  control_topic_ = wire::topic_for(ctx.config().root_topic, wire::Topic::ingest_control);
  auto policy = std::make_shared<const zorvik_core::security::SecurityPolicy>(ctx.security().clone());
  auto handler = [senders = senders_, mu = senders_mu_, managed = config_.managed, policy](std::string_view,
                                                                                           std::string_view payload) {
    // Signed control: only a checked message's data is the ingest control.
    std::string body;
    if (policy->signed_control.enabled) {
      auto message = zorvik_core::security::parse_control_message(*policy, payload);
      if (!message || !message->data) return;
      body = message->data->dump();
    } else {
      body = std::string(payload);
    }
    auto control = wire::decode_control_message(body);
    if (!control) return;
    std::lock_guard guard(*mu);
    if (managed || !control->source_alias.empty()) {
      auto it = senders->find(control->source_alias.empty() ? std::string("default") : control->source_alias);
      if (it != senders->end()) (void)it->second->try_send(std::move(body));
      return;
    }
    for (auto& [label, channel] : *senders) (void)channel->try_send(body);
  };
  ZV_TRY(transport_->subscribe(control_topic_, zorvik_core::transport::make_message_handler(std::move(handler))));
  subscribed_ = true;
  return {};
}

Status SqliteReplicationModule::stop(zorvik_core::ModuleContext&) {
  stop_flag_->store(true);
  close_channels();
  join_workers();
  bindings_.clear();
  if (subscribed_) {
    ZV_TRY(transport_->unsubscribe(control_topic_));
    subscribed_ = false;
  }
  return {};
}

Status SqliteReplicationModule::managed_health(zorvik_core::ModuleContext&) {
  if (restart_failure_) return fail(*restart_failure_);
  for (const auto& w : workers_) {
    if (w->ended.load()) return fail("sqlite replication worker exited");
  }
  for (const auto& b : bindings_) {
    if (auto error = b->current_fatal_error()) return fail("sqlite replication worker failed: " + *error);
  }
  return {};
}

Result<SqliteReplicationConfig> SqliteReplicationModule::candidate_config(
    const zorvik_core::Profile& candidate, const zorvik_core::runtime::ConfigProvenance& provenance) const {
  // With the data folder known since init, validation refuses exactly what
  // apply would: state paths outside it and extra sources without an alias.
  std::optional<fs::path> data_dir;
  if (!data_dir_.empty()) data_dir = data_dir_;
  return managed_config_from_profile(candidate, provenance, data_dir);
}

Result<bool> SqliteReplicationModule::validate_managed_profile(
    const zorvik_core::Profile& candidate, const zorvik_core::runtime::ConfigProvenance& provenance) {
  ZV_TRY(candidate_config(candidate, provenance));
  return false;
}

Result<bool> SqliteReplicationModule::prepare_managed_cutover(zorvik_core::ModuleContext&,
                                                              const zorvik_core::Profile& candidate,
                                                              const zorvik_core::runtime::ConfigProvenance& provenance,
                                                              const zorvik_core::runtime::DetailReporter& reporter) {
  const SqliteReplicationConfig next = ZV_TRY(candidate_config(candidate, provenance));
  if (bindings_.empty()) return false;
  bool waits = false;
  for (const auto& b : bindings_) {
    b->freeze();
    const SqliteReplicationConfig* target = candidate_source_for_runtime(next, b->source_path);
    auto outcome = freeze_and_drain_legacy_for_candidate(*b, target);
    if (!outcome) {
      resume_legacy_capture(bindings_);
      const std::string text = outcome.error().render();
      auto cls = classify_capture_error(text);
      if (reporter)
        reporter(zorvik_core::runtime::ConfigDetail{b->config.source_alias, cls.table,
                                                    zorvik_core::managed_config::DetailState::failed, text, cls.code});
      return fail(std::move(outcome.error()));
    }
    waits = waits || *outcome == DrainOutcome::not_ready;
  }
  if (waits) {
    resume_legacy_capture(bindings_);
    return true;
  }
  return false;
}

Result<bool> SqliteReplicationModule::apply_managed_profile(zorvik_core::ModuleContext& ctx,
                                                            const zorvik_core::Profile& candidate,
                                                            const zorvik_core::runtime::ConfigProvenance& provenance,
                                                            const zorvik_core::runtime::DetailReporter& reporter) {
  SqliteReplicationConfig next = ZV_TRY(managed_config_from_profile(candidate, provenance, ctx.config().data_dir));
  SqliteReplicationConfig kept = config_;
  const auto dropped = sources_dropped(kept, next);
  ZV_TRY(stop(ctx));

  config_ = std::move(next);
  if (auto started = start_sources(ctx); !started) {
    (void)stop(ctx);
    config_ = std::move(kept);
    if (auto again = start_sources(ctx); !again) {
      (void)stop(ctx);
      restart_failure_ = "sqlite replication restart of the previous configuration failed: " + again.error().render();
      log::error(kLogTarget, *restart_failure_);
    } else {
      restart_failure_.reset();
    }
    return fail(std::move(started.error()));
  }
  restart_failure_.reset();

  std::set<std::string> running;
  for (const auto& b : bindings_) running.insert(physical_path_key(b->source_path));
  for (const auto& source : dropped) {
    if (running.contains(physical_path_key(source.source_db_path))) continue;
    Status st = reconcile_orphaned_source(source);
    if (st) st = quarantine_dropped_source_work(source);
    if (!st)
      log::warn(kLogTarget,
                "sqlite-replication: failed to remove leftover managed capture triggers for a source dropped by this "
                "reconfigure: " +
                    st.error().render(),
                {{"source_alias", source.source_alias}});
  }

  for (const auto& b : bindings_) {
    for (const auto& d : ZV_TRY(current_config_details(*b)))
      if (reporter) reporter(d);
  }
  return false;
}

Result<std::vector<zorvik_core::runtime::ConfigDetail>> SqliteReplicationModule::managed_details(
    zorvik_core::ModuleContext&) {
  std::vector<zorvik_core::runtime::ConfigDetail> all;
  for (const auto& b : bindings_) {
    auto details = ZV_TRY(current_config_details(*b));
    all.insert(all.end(), details.begin(), details.end());
  }
  return all;
}

Status SqliteReplicationModule::prepare_managed_disable(zorvik_core::ModuleContext&) {
  Status st;
  for (const auto& b : bindings_) {
    b->freeze();
    if (!source_exists(b->source_path)) continue;
    st = [&]() -> Status {
      auto rw = ZV_TRY(sqlite_replication_engine::open_source_rw_existing(b->source_path));
      return remove_capture_for_tables(rw, *b->state, b->config, ZV_TRY(list_user_tables(rw)));
    }();
    if (!st) break;
  }
  if (st) return {};
  for (const auto& b : bindings_) {
    b->unfreeze();
    (void)bootstrap_tables(*b);
  }
  return st;
}

Result<std::unique_ptr<zorvik_core::runtime::Module>> SqliteReplicationModuleFactory::build(
    const zorvik_core::Profile& profile) const {
  // One line with every cause: whoever shows a build error shows its message only.
  auto decoded = decode_replication_config(profile);
  if (!decoded) return fail(decoded.error().render());
  // A profile made from a managed configuration runs its section as managed,
  // as a live apply of the same configuration would.
  if (profile.is_managed()) decoded->managed = true;
  SqliteReplicationConfig config = std::move(*decoded).resolve();
  // The checks of init, on a copy: the state paths it fills, and whether they
  // lie inside the data folder, are init's to decide with the real folder.
  SqliteReplicationConfig checked = config;
  if (auto ok = prepare_running_config(checked, fs::path("/nonexistent-zorvik-data"), false); !ok)
    return fail(ok.error().render());
  return std::make_unique<SqliteReplicationModule>(std::move(config));
}

}  // namespace zorvik::sqlite_replication
