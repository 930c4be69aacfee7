// The engine object: construction, setters, worker copies, the background
// workers' start, health and stop.

#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "common/digest.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "inventory/collectors.hpp"
#include "node/service/dispatcher.hpp"
#include "node/service/report_service.hpp"
#include "ota/diagnostics/diagnostics.hpp"
#include "ota/engine/engine.hpp"
#include "ota/self_update/agent_updater.hpp"
#include "ota/self_update/legacy_store.hpp"
#include "ota/windows/window_set_handler.hpp"
#include "outbox/drainer.hpp"
#include "platform/platform.hpp"

namespace zorvik_agent::ota::config {

std::chrono::nanoseconds held_reenum_interval_from_env() {
  const char* text = std::getenv("OTA_HELD_REENUM_INTERVAL");
  if (text == nullptr) return kDefaultHeldReenumInterval;
  auto parsed = zorvik::parse_duration(text);
  if (!parsed) return kDefaultHeldReenumInterval;
  return *parsed;
}

}  // namespace zorvik_agent::ota::config

namespace zorvik_agent::ota::engine {

OtaTopics OtaTopics::under(std::string_view root) {
  const std::string r(root);
  return OtaTopics{r + "/ota/control/plan",   r + "/ota/control/url",     r + "/ota/request",
                   r + "/ota/report/success", r + "/ota/report/progress", r + "/ota/report/log"};
}

namespace {

constexpr std::string_view kTarget = "ota::engine";

self_update::install::SlotState load_slot_state(const state::OtaStateStore& store, const config::OtaConfig& cfg) {
  if (auto state = self_update::install::legacy_records_of(store).load_slot_state(); state && *state)
    return std::move(**state);
  return self_update::install::SlotState::make(cfg.initial_slot, cfg.agent_version);
}

}  // namespace

std::shared_ptr<OtaEngine> OtaEngine::create(EngineDeps deps) {
  return std::make_shared<OtaEngine>(Private{}, std::move(deps));
}

namespace {

std::shared_ptr<diagnostics::DiagnosticsService> diagnostics_for(const EngineDeps& deps) {
  if (deps.diagnostics || !deps.platform) return deps.diagnostics;
  diagnostics::DiagnosticsOptions options;
  options.base_dir = deps.root;
  options.report_topic = deps.topics.success;
  options.store = deps.store;
  options.platform = deps.platform;
  options.agent_version = deps.agent_version;
  options.device_id = deps.device_id;
  const std::uint64_t limit = deps.diagnostics_payload_limit;
  options.max_chunk_bytes = limit >= 1 && limit <= 131071 ? limit : diagnostics::kDefaultMaxChunkBytes;
  return std::make_shared<diagnostics::DiagnosticsService>(std::move(options));
}

}  // namespace

OtaEngine::OtaEngine(Private, EngineDeps deps)
    : storage_(std::move(deps.storage)),
      transport_(std::move(deps.transport)),
      events_(std::move(deps.events)),
      store_(deps.store),
      inventory_store_(std::move(deps.inventory_store)),
      downloader_(std::move(deps.downloader)),
      process_runner_(std::move(deps.process_runner)),
      grants_(std::make_shared<download::url_grants::UrlGrantRegistry>()),
      platform_(deps.platform),
      diagnostics_(diagnostics_for(deps)),
      agent_updater_(std::move(deps.agent_updater)),
      inventory_(std::move(deps.inventory)),
      node_report_(std::move(deps.node_report)),
      node_dispatcher_(std::move(deps.node_dispatcher)),
      node_result_topic_(std::move(deps.node_result_topic)),
      window_handler_(std::move(deps.window_handler)),
      config_(deps.config),
      root_(std::move(deps.root)),
      temp_dir_(std::move(deps.temp_dir)),
      profile_path_(std::move(deps.profile_path)),
      topics_(std::move(deps.topics)),
      device_id_(std::move(deps.device_id)),
      agent_version_(std::move(deps.agent_version)),
      grant_wait_(deps.grant_wait),
      held_poll_interval_(deps.held_poll_interval),
      stop_wait_(deps.stop_wait),
      window_timer_idle_(deps.window_timer_idle),
      slots_("ota slots lock", load_slot_state(*store_, deps.config)),
      control_(deps.control_threads, deps.control_queue, activity_, kWorkersTarget, "ota_control_worker") {}

// The picker's thread never holds the engine, so it is never the one that
// destroys it: stop has joined it.
OtaEngine::~OtaEngine() {
  stop();
}

void OtaEngine::start() {
  start_picker();
  wake_picker();
  start_window_timer();
  start_held_poll_timer();
}

void OtaEngine::start_picker() {
  std::lock_guard lock(picker_mu_);
  if (picker_started_ || picker_stopping_) return;
  picker_thread_ = std::thread([this] { picker_loop(); });
  picker_started_ = true;
  // A wake posted before the start is now one the picker will take.
  if (picker_wake_) activity_.enter();
}

void OtaEngine::wake_picker() {
  {
    std::lock_guard lock(picker_mu_);
    if (picker_wake_) return;
    picker_wake_ = true;
    if (picker_started_ && !picker_stopping_) activity_.enter();
  }
  picker_cv_.notify_all();
}

void OtaEngine::post_control(std::function<void()> work) {
  if (stopping_.load(std::memory_order_acquire) || !control_.post(std::move(work)))
    zorvik::log::warn(kTarget, "control message dropped: the engine is stopping");
}

void OtaEngine::start_window_timer() {
  window_worker_.start([this](StopChannel& stop) { window_timer_loop(stop); });
}

void OtaEngine::start_held_poll_timer() {
  held_worker_.start([this](StopChannel& stop) { held_poll_loop(stop); });
}

void OtaEngine::start_task(std::string_view name, std::function<void(OtaEngine&)> task) {
  activity_.enter();
  try {
    tasks_.start([self = shared_from_this(), name = std::string(name), task = std::move(task)] {
      catch_tick_panic(name, [&] { task(*self); });
      self->activity_.leave();
    });
  } catch (const std::system_error& e) {
    activity_.leave();
    zorvik::log::error(kTarget, "failed to spawn thread", {{"err", e.what()}});
  }
}

namespace {

constexpr std::chrono::seconds kLogDrainEvery{45};
constexpr int kLogDrainsPerTurn = 16;
constexpr std::chrono::seconds kPruneEvery{3600};

}  // namespace

std::vector<outbox::Drainer::TurnWork> OtaEngine::outbox_turn_work() const {
  using Clock = std::chrono::steady_clock;

  std::vector<outbox::Drainer::TurnWork> work;
  work.push_back({"ota_outbox_drainer_loop", [diagnostics = diagnostics_] {
                    if (!diagnostics) return false;
                    auto handled = diagnostics->drain_one_pending();
                    return handled && *handled;
                  }});
  work.push_back(
      {"ota_outbox_drainer_log_drain", [store = store_, diagnostics = diagnostics_, last = Clock::now()]() mutable {
         // A terminal report held back by pending uploads drains them every turn.
         auto blocked = store->outbox_has_blocked_terminal();
         const auto now = Clock::now();
         if (!(blocked && *blocked) && now - last < kLogDrainEvery) return false;
         last = now;
         if (!diagnostics) return false;
         for (int i = 0; i < kLogDrainsPerTurn; ++i) {
           auto handled = diagnostics->drain_one_log_pending();
           if (!handled || !*handled) return i > 0;
         }
         return true;
       }});
  work.push_back({"ota_outbox_drainer_prune", [store = store_, last = Clock::now()]() mutable {
                    const auto now = Clock::now();
                    if (now - last < kPruneEvery) return false;
                    last = now;
                    auto pruned = store->prune_delivered_spool_rows();
                    if (!pruned) {
                      zorvik::log::warn(kTarget, "spool prune failed: " + pruned.error().render());
                    } else if (*pruned > 0) {
                      zorvik::log::debug(kTarget, "pruned delivered spool rows", {{"rows", std::to_string(*pruned)}});
                    }
                    return false;
                  }});
  return work;
}

zorvik::Status OtaEngine::managed_health() const {
  const std::pair<const OwnedWorker*, const char*> workers[] = {
      {&window_worker_, "window timer"}, {&held_worker_, "held poll"}};
  for (const auto& [worker, name] : workers) {
    if (!worker->started()) return zorvik::fail(std::string(name) + " worker did not start");
    if (worker->finished()) return zorvik::fail(std::string(name) + " worker exited during managed startup");
  }
  return {};
}

void OtaEngine::stop() {
  if (stopping_.exchange(true, std::memory_order_acq_rel)) return;
  const auto deadline = std::chrono::steady_clock::now() + stop_wait_;
  stop_commit_timer();
  window_worker_.stop();
  held_worker_.stop();
  {
    std::lock_guard lock(picker_mu_);
    picker_stopping_ = true;
    // A wake the picker will no longer take is no longer work under way.
    if (picker_wake_ && picker_started_) activity_.leave();
    picker_wake_ = false;
  }
  picker_cv_.notify_all();
  if (const std::size_t dropped = control_.stop(deadline); dropped > 0)
    zorvik::log::warn(kTarget, "control messages dropped at stop", {{"count", std::to_string(dropped)}});
  bool joined = window_worker_.join_until(deadline);
  joined = held_worker_.join_until(deadline) && joined;
  std::thread picker;
  {
    std::lock_guard lock(picker_mu_);
    if (picker_thread_.get_id() != std::this_thread::get_id()) picker = std::move(picker_thread_);
  }
  // Ticks are short: the picker is waited for whatever the deadline.
  if (picker.joinable()) picker.join();
  joined = sessions_.join_until(deadline) && joined;
  joined = tasks_.join_until(deadline) && joined;
  if (!joined)
    zorvik::log::warn(kTarget, "engine stop: work still running is left to end on its own",
                      {{"session_running", running() ? "true" : "false"}});
}

bool OtaEngine::wait_quiet(std::chrono::nanoseconds timeout) const {
  return activity_.wait_zero(std::chrono::steady_clock::now() + timeout);
}

std::chrono::nanoseconds OtaEngine::held_poll_sleep(std::chrono::nanoseconds interval, std::string_view device_id,
                                                    std::uint64_t unix_seconds) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  const std::uint64_t spread =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(whole, 0)) / 10, 1);
  const std::string digest = zorvik::sha256_hex(std::string(device_id) + ":" + std::to_string(unix_seconds));
  const std::uint64_t first8 = std::stoull(digest.substr(0, 16), nullptr, 16);
  return interval + std::chrono::seconds(first8 % spread);
}

PlanRunGuard::~PlanRunGuard() {
  engine_.running_.store(false, std::memory_order_release);
  engine_.wake_picker();
}

}  // namespace zorvik_agent::ota::engine
