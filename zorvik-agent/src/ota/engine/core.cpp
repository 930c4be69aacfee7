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

install::SlotState load_slot_state(const store::OtaStateStore& store, const config::OtaConfig& cfg) {
  if (auto state = install::legacy_records_of(store).load_slot_state(); state && *state) return std::move(**state);
  return install::SlotState::make(cfg.initial_slot, cfg.agent_version);
}

}  // namespace

std::shared_ptr<OtaEngine> OtaEngine::create(EngineDeps deps) {
  return std::make_shared<OtaEngine>(Private{}, std::move(deps));
}

OtaEngine::OtaEngine(Private, EngineDeps deps)
    : storage_(std::move(deps.storage)),
      transport_(std::move(deps.transport)),
      events_(std::move(deps.events)),
      store_(std::move(deps.store)),
      inventory_store_(std::move(deps.inventory_store)),
      downloader_(std::move(deps.downloader)),
      process_runner_(std::move(deps.process_runner)),
      grants_(std::make_shared<url_grants::UrlGrantRegistry>()),
      running_(std::make_shared<std::atomic<bool>>(false)),
      pickers_(std::make_shared<ThreadCount>()),
      root_(std::move(deps.root)),
      temp_dir_(std::move(deps.temp_dir)),
      profile_path_(std::move(deps.profile_path)),
      topics_(std::move(deps.topics)),
      device_id_(std::move(deps.device_id)),
      agent_version_(std::move(deps.agent_version)),
      grant_wait_(deps.grant_wait),
      held_poll_interval_(deps.held_poll_interval),
      outbox_publish_timeout_(deps.outbox_publish_timeout) {
  slots_.value = load_slot_state(*store_, deps.config);
  config_.value = std::move(deps.config);
}

OtaEngine::OtaEngine(Private, const OtaEngine& from)
    : std::enable_shared_from_this<OtaEngine>(),
      storage_(from.storage_),
      transport_(from.transport_),
      events_(from.events_),
      store_(from.store_),
      inventory_store_(from.inventory_store_),
      downloader_(from.downloader_),
      process_runner_(from.process_runner_),
      grants_(from.grants_),
      running_(from.running_),
      pickers_(from.pickers_),
      diagnostics_(from.diagnostics_),
      platform_(from.platform_),
      agent_updater_(from.agent_updater_),
      root_(from.root_),
      temp_dir_(from.temp_dir_),
      profile_path_(from.profile_path_),
      topics_(from.topics_),
      device_id_(from.device_id_),
      agent_version_(from.agent_version_),
      grant_wait_(from.grant_wait_),
      held_poll_interval_(from.held_poll_interval_),
      outbox_publish_timeout_(from.outbox_publish_timeout_) {
  // Every guarded value is taken under all nine locks at once, in one order,
  // so the copy is one consistent moment of the engine.
  std::scoped_lock lock(from.config_.mu, from.slots_.mu, from.manifest_dedupe_.mu, from.zombie_strikes_.mu,
                        from.republished_terminal_.mu, from.inventory_.mu, from.node_report_.mu,
                        from.node_dispatcher_.mu, from.window_handler_.mu);
  config_.value = from.config_.value;
  slots_.value = from.slots_.value;
  manifest_dedupe_.value = from.manifest_dedupe_.value;
  zombie_strikes_.value = from.zombie_strikes_.value;
  republished_terminal_.value = from.republished_terminal_.value;
  inventory_.value = from.inventory_.value;
  node_report_.value = from.node_report_.value;
  node_dispatcher_.value = from.node_dispatcher_.value;
  window_handler_.value = from.window_handler_.value;
}

OtaEngine::~OtaEngine() = default;

std::shared_ptr<OtaEngine> OtaEngine::clone_for_worker() const {
  return std::make_shared<OtaEngine>(Private{}, *this);
}

void OtaEngine::set_inventory_service(std::shared_ptr<inventory::PostSessionCollector> service) {
  inventory_.set(std::move(service));
}

void OtaEngine::set_node_report_service(std::shared_ptr<node::NodeReportService> service) {
  node_report_.set(std::move(service));
}

void OtaEngine::set_node_dispatcher(std::shared_ptr<node::NodeDispatcher> dispatcher, std::string result_topic) {
  node_dispatcher_.set(NodeDispatcherSlot{std::move(dispatcher), std::move(result_topic)});
}

void OtaEngine::set_platform(std::shared_ptr<zorvik_core::platform::PlatformAdapter> platform) {
  platform_ = std::move(platform);
}

void OtaEngine::set_agent_updater(std::shared_ptr<self_update::VantrelAgentUpdater> updater) {
  agent_updater_ = std::move(updater);
}

void OtaEngine::set_diagnostics(std::shared_ptr<diagnostics::DiagnosticsService> diagnostics) {
  diagnostics_ = std::move(diagnostics);
}

void OtaEngine::init_diagnostics(std::uint64_t payload_limit) {
  if (!platform_) return;
  diagnostics::DiagnosticsOptions options;
  options.base_dir = root_;
  options.report_topic = topics_.success;
  options.store = store_;
  options.platform = platform_;
  options.agent_version = agent_version_;
  options.device_id = device_id_;
  options.max_chunk_bytes =
      payload_limit >= 1 && payload_limit <= 131071 ? payload_limit : diagnostics::kDefaultMaxChunkBytes;
  diagnostics_ = std::make_shared<diagnostics::DiagnosticsService>(std::move(options));
}

void OtaEngine::set_window_handler(std::shared_ptr<windows::WindowSetHandler> handler) {
  window_handler_.set(std::move(handler));
  start_worker(window_worker_, [worker = clone_for_worker()](StopChannel& stop) { worker->window_timer_loop(stop); });
}

void OtaEngine::start_held_poll_timer() {
  start_worker(held_worker_, [self = shared_from_this()](StopChannel& stop) { self->held_poll_loop(stop); });
}

void OtaEngine::start_outbox_drainer() {
  start_worker(outbox_worker_, [self = shared_from_this()](StopChannel& stop) { self->outbox_drainer_loop(stop); });
}

namespace {

constexpr std::string_view kTarget = "ota::engine";
constexpr std::chrono::seconds kLogDrainEvery{45};
constexpr int kLogDrainsPerTurn = 16;
constexpr std::chrono::seconds kPruneEvery{3600};

}  // namespace

void OtaEngine::outbox_drainer_loop(StopChannel& stop) {
  using Clock = std::chrono::steady_clock;

  outbox::Drainer drainer(store_->outbox(), transport_, outbox_publish_timeout_);
  drainer.add_turn_work({"ota_outbox_drainer_loop", [this] {
                           if (!diagnostics_) return false;
                           auto handled = diagnostics_->drain_one_pending();
                           return handled && *handled;
                         }});
  drainer.add_turn_work({"ota_outbox_drainer_log_drain", [this, last = Clock::now()]() mutable {
                           // A terminal report held back by pending uploads drains them every turn.
                           auto blocked = store_->outbox_has_blocked_terminal();
                           const auto now = Clock::now();
                           if (!(blocked && *blocked) && now - last < kLogDrainEvery) return false;
                           last = now;
                           if (!diagnostics_) return false;
                           for (int i = 0; i < kLogDrainsPerTurn; ++i) {
                             auto handled = diagnostics_->drain_one_log_pending();
                             if (!handled || !*handled) return i > 0;
                           }
                           return true;
                         }});
  drainer.add_turn_work(
      {"ota_outbox_drainer_prune", [this, last = Clock::now()]() mutable {
         const auto now = Clock::now();
         if (now - last < kPruneEvery) return false;
         last = now;
         auto pruned = store_->prune_delivered_spool_rows();
         if (!pruned) {
           zorvik::log::warn(kTarget, "spool prune failed: " + pruned.error().render());
         } else if (*pruned > 0) {
           zorvik::log::debug(kTarget, "pruned delivered spool rows", {{"rows", std::to_string(*pruned)}});
         }
         return false;
       }});
  drainer.run(stop);
}

void OtaEngine::spawn_picker() {
  spawn_counted(
      [worker = clone_for_worker()] { catch_tick_panic("ota_picker_worker", [&] { (void)worker->picker_tick(); }); });
}

void OtaEngine::spawn_counted(std::function<void()> work) {
  auto count = pickers_;
  count->enter();
  try {
    std::thread([work = std::move(work), count]() mutable {
      struct Leave {
        ThreadCount& count;
        ~Leave() { count.leave(); }
      } leave{*count};
      work();
      // Its captures (engine handles among them) go before the count does.
      work = nullptr;
    }).detach();
  } catch (...) {
    count->leave();
    throw;
  }
}

zorvik::Status OtaEngine::managed_health() const {
  const std::pair<const WorkerSlot*, const char*> workers[] = {
      {&outbox_worker_, "outbox drainer"}, {&window_worker_, "window timer"}, {&held_worker_, "held poll"}};
  for (const auto& [slot, name] : workers) {
    std::lock_guard lock(slot->handle_mu);
    if (!slot->handle) return zorvik::fail(std::string(name) + " worker did not start");
    if (slot->handle->finished()) return zorvik::fail(std::string(name) + " worker exited during managed startup");
  }
  return {};
}

void OtaEngine::stop() {
  stop_commit_timer();
  stop_worker(outbox_worker_);
  stop_worker(window_worker_);
  stop_worker(held_worker_);
}

bool OtaEngine::wait_quiet(std::chrono::nanoseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const WorkerSlot* slot : {&outbox_worker_, &window_worker_, &held_worker_}) {
    std::shared_ptr<WorkerRecord> record;
    {
      std::lock_guard lock(slot->handle_mu);
      record = slot->handle;
    }
    if (record && !record->wait_finished(deadline - std::chrono::steady_clock::now())) return false;
  }
  return pickers_->wait_zero(deadline - std::chrono::steady_clock::now());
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

PlanRunGuard::PlanRunGuard(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<OtaEngine> worker)
    : running_(std::move(running)), worker_(std::move(worker)) {}

PlanRunGuard::~PlanRunGuard() {
  running_->store(false, std::memory_order_release);
  worker_->spawn_picker();
}

}  // namespace zorvik_agent::ota::engine
