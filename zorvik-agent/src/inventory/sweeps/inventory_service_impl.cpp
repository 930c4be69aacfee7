#include "inventory/sweeps/inventory_service_impl.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <exception>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/log.hpp"
#include "inventory/jitter.hpp"
#include "inventory/store/inventory_store.hpp"
#include "inventory/sweeps/service_kinds.hpp"

namespace zorvik_agent::inventory {

using zorvik::Json;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr std::string_view kTarget = "inventory";
constexpr std::chrono::seconds kInquiryPeriod{15};

// A sweep and a full report build and free megabytes of rows and text, and
// the allocator keeps what was freed in the arena of the thread that freed
// it, so an idle agent would keep its largest sweep's peak for good. Held
// over such work, this hands the whole free pages back to the system at its
// end.
class FreedMemoryReturned {
 public:
  FreedMemoryReturned() = default;
  FreedMemoryReturned(const FreedMemoryReturned&) = delete;
  FreedMemoryReturned& operator=(const FreedMemoryReturned&) = delete;
  ~FreedMemoryReturned() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  }
};

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

store::ReceiptsMode store_mode(zorvik_core::ReceiptsMode mode) {
  switch (mode) {
    case zorvik_core::ReceiptsMode::Required:
      return store::ReceiptsMode::Required;
    case zorvik_core::ReceiptsMode::Off:
      return store::ReceiptsMode::Off;
    case zorvik_core::ReceiptsMode::Default:
      break;
  }
  return store::ReceiptsMode::Auto;
}

std::string outcome_text(const store::ReceiptOutcome& outcome) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, store::receipt::Ignored>) return "ignored";
        if constexpr (std::is_same_v<T, store::receipt::Released>) return "released";
        if constexpr (std::is_same_v<T, store::receipt::Resent>) return "resent";
        if constexpr (std::is_same_v<T, store::receipt::Rebuilt>) return fmt::format("rebuilt as {}", o.new_report_id);
        if constexpr (std::is_same_v<T, store::receipt::Rejected>)
          return fmt::format("rejected (kind {}, waiting report promoted: {})", o.kind, o.promoted_waiting);
      },
      outcome);
}

}  // namespace

// ---- construction -----------------------------------------------------------

InventoryServiceImpl::InventoryServiceImpl(std::shared_ptr<store::InventoryStore> store, InventoryTopics topics,
                                           std::string device_id, std::filesystem::path exe_dir,
                                           std::uint64_t max_chunk_bytes, ServiceOptions options)
    : store_(std::move(store)),
      topics_(std::move(topics)),
      device_id_(std::move(device_id)),
      exe_dir_(std::move(exe_dir)),
      max_chunk_bytes_(effective_max_chunk_bytes(max_chunk_bytes)),
      options_(std::move(options)),
      table_(options_.table ? *options_.table : collector_table()) {}

std::shared_ptr<InventoryServiceImpl> InventoryServiceImpl::create(std::shared_ptr<store::InventoryStore> store,
                                                                   InventoryTopics topics, std::string device_id,
                                                                   std::filesystem::path exe_dir,
                                                                   std::uint64_t max_chunk_bytes,
                                                                   ServiceOptions options) {
  return std::shared_ptr<InventoryServiceImpl>(new InventoryServiceImpl(std::move(store), std::move(topics),
                                                                        std::move(device_id), std::move(exe_dir),
                                                                        max_chunk_bytes, std::move(options)));
}

std::uint64_t InventoryServiceImpl::effective_max_chunk_bytes(std::uint64_t requested) {
  return requested == 0 || requested > kMaxChunkBytes ? kMaxChunkBytes : requested;
}

InventoryServiceImpl& InventoryServiceImpl::with_config(zorvik_core::InventoryConfig config) {
  config_ = std::move(config);
  store_->set_receipts_mode(store_mode(config_.receipts_mode()));
  return *this;
}

store::TenantStamp InventoryServiceImpl::tenant_stamp() const {
  return store_->tenant_stamp(device_id_);
}

std::shared_ptr<InventoryServiceImpl> make_inventory_service(std::shared_ptr<store::InventoryStore> store,
                                                             InventoryTopics topics, std::string device_id,
                                                             std::filesystem::path exe_dir,
                                                             std::uint64_t max_payload_bytes,
                                                             zorvik_core::InventoryConfig config,
                                                             ServiceOptions options) {
  auto service = InventoryServiceImpl::create(std::move(store), std::move(topics), std::move(device_id),
                                              std::move(exe_dir), max_payload_bytes, std::move(options));
  service->with_config(std::move(config));
  return service;
}

// ---- schedules ----------------------------------------------------------------

bool InventoryServiceImpl::sleep_for(std::chrono::nanoseconds d) const {
  if (options_.sleep) return options_.sleep(d);
  // In steps of at most an hour, so that no clock sum overflows.
  constexpr std::chrono::nanoseconds kStep = std::chrono::hours(1);
  std::unique_lock lock(stop_mu_);
  while (d > std::chrono::nanoseconds::zero()) {
    const auto step = std::min(d, kStep);
    if (stop_cv_.wait_for(lock, step, [&] { return stopping_; })) return false;
    d -= step;
  }
  return !stopping_;
}

void InventoryServiceImpl::stop() {
  {
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  while (!threads_.join_until(std::chrono::steady_clock::now() + std::chrono::hours(1))) {
  }
}

Status InventoryServiceImpl::spawn_worker(const char* thread_name, std::string_view panic_text,
                                          std::string_view spawn_context, std::function<void()> body) {
  auto self = shared_from_this();
  auto run = [self, thread_name, panic = std::string(panic_text), body = std::move(body)] {
    (void)pthread_setname_np(pthread_self(), thread_name);
    try {
      body();
    } catch (...) {
      // The worker is gone for good: its failure stays in the health slot.
      std::lock_guard lock(self->health_mu_);
      self->health_ = panic;
    }
  };
  try {
    if (options_.spawn)
      options_.spawn(std::move(run));
    else
      threads_.start(std::move(run));
  } catch (const std::system_error& e) {
    return std::unexpected(zorvik::Error(e.what()).context(std::string(spawn_context)));
  }
  return {};
}

Status InventoryServiceImpl::start_boot_full_push() {
  // Thread names hold 15 bytes: "zorvik-inventory-boot" is shortened.
  return spawn_worker("zorvik-inv-boot", "inventory boot worker panicked", "spawn inventory boot worker", [this] {
    if (sleep_for(boot_jitter(device_id_))) collect_and_publish_full();
  });
}

Status InventoryServiceImpl::start_status_inquiry_loop() {
  return spawn_worker("zorvik-inv-inq", "inventory status inquiry worker panicked",
                      "spawn inventory status inquiry worker", [this] {
                        while (sleep_for(kInquiryPeriod)) inquire_due_reports();
                      });
}

Status InventoryServiceImpl::start_periodic_full_push_loop(std::chrono::nanoseconds base, double jitter_pct) {
  const auto period = jitter_duration(device_id_, base, jitter_pct);
  return spawn_worker("zorvik-inv-per", "inventory periodic worker panicked", "spawn inventory periodic worker",
                      [this, period] {
                        while (sleep_for(period)) collect_and_publish_full();
                      });
}

Status InventoryServiceImpl::managed_health() const {
  std::lock_guard lock(health_mu_);
  if (health_) return zorvik::fail(*health_);
  return {};
}

// ---- control and receipts -----------------------------------------------------

void InventoryServiceImpl::handle_inventory_control(const Json& message) {
  const auto kind = zorvik::json_text_member(message, "kind");
  if (!kind) return;
  const FreedMemoryReturned returned;
  if (*kind == "report_receipt") return handle_report_receipt(message);
  store::for_each_kind([&]<class Row>() {
    if (*kind == Kind<Row>::texts.request_full) (void)enqueue_full<Row>(false);
  });
}

void InventoryServiceImpl::handle_report_receipt(const Json& message) {
  auto report_kind = zorvik::json_text_member(message, "report_kind");
  auto report_id = zorvik::json_text_member(message, "report_id");
  auto digest = zorvik::json_text_member(message, "digest");
  auto status = zorvik::json_text_member(message, "status");
  if (!report_kind || !report_id || !digest || !status) {
    zorvik::log::warn(kTarget, "report_receipt dropped: missing a required field", {{"body", dump(message)}});
    return;
  }
  store::ReceiptInput input;
  input.report_kind = *report_kind;
  input.report_id = *report_id;
  input.digest = *digest;
  input.status = *status;
  if (const Json* by = zorvik::json_member(message, "superseded_by"); by && by->is_object())
    input.superseded_by = zorvik::json_text_member(*by, "report_id");
  input.reason = zorvik::json_text_member(message, "reason");

  auto applied = [&]() -> Result<store::ReceiptOutcome> {
    const std::string now = ZV_TRY(zorvik_agent::store::rfc3339_sortable(options_.clock.wall()));
    return store_->apply_receipt(input.report_kind, input, now);
  }();
  if (!applied) {
    zorvik::log::warn(
        kTarget, "report_receipt handling failed",
        {{"kind", input.report_kind}, {"report_id", input.report_id}, {"error", applied.error().render()}});
    return;
  }
  zorvik::log::info(kTarget, "inventory report_receipt applied",
                    {{"kind", input.report_kind},
                     {"report_id", input.report_id},
                     {"status", input.status},
                     {"outcome", outcome_text(*applied)}});

  const auto* rejected = std::get_if<store::receipt::Rejected>(&*applied);
  if (rejected == nullptr || rejected->promoted_waiting) return;
  // Nothing took the parked report's place: the cloud needs a fresh one.
  bool known = false;
  store::for_each_kind([&]<class Row>() {
    if (rejected->kind != Kind<Row>::texts.name) return;
    known = true;
    if (auto sent = enqueue_full<Row>(input.status == "rejected"); !sent)
      zorvik::log::warn(kTarget, "inventory report rebuild after rejection failed",
                        {{"kind", rejected->kind}, {"error", sent.error().render()}});
  });
  if (!known)
    zorvik::log::warn(kTarget, "unknown inventory kind needs rebuild after rejection", {{"kind", rejected->kind}});
}

void InventoryServiceImpl::inquire_due_reports() {
  auto due = [&]() -> Result<std::vector<store::DueInquiry>> {
    const std::string now = ZV_TRY(zorvik_agent::store::rfc3339_sortable(options_.clock.wall()));
    return store_->due_inquiries(now);
  }();
  if (!due) {
    zorvik::log::warn(kTarget, "inventory status inquiry lookup failed", {{"error", due.error().render()}});
    return;
  }
  for (const auto& inquiry : *due) {
    // Members in name order: chunk_count, digest, kind, report_id.
    const Json body = {{"chunk_count", inquiry.chunk_count},
                       {"digest", inquiry.digest},
                       {"kind", inquiry.kind},
                       {"report_id", inquiry.report_id}};
    (void)store_->outbox()->outbox_insert(topics_.status_topic, dump(body), tenant_stamp(), std::nullopt, false);
    if (auto recorded = store_->record_inquiry_attempt(inquiry.kind, inquiry.report_id, store_->receipts_mode());
        !recorded)
      zorvik::log::warn(kTarget, "inventory status inquiry bookkeeping failed", {{"error", recorded.error().render()}});
  }
}

// ---- hooks ---------------------------------------------------------------------

void InventoryServiceImpl::reschedule_reports_for_connect() {
  if (auto done = store_->reschedule_in_flight_inquiries(); !done)
    zorvik::log::warn(kTarget, "inventory status inquiry reconnect reschedule failed",
                      {{"error", done.error().render()}});
}

void InventoryServiceImpl::publish_stored_digest_on_connect() {
  store::for_each_kind([&]<class Row>() {
    if (!config_.domain_enabled(Kind<Row>::texts.domain)) return;
    if (auto stored = stored_digest_report<Row>()) (void)enqueue_digest<Row>(*stored);
  });
}

void InventoryServiceImpl::on_post_ota_session() {
  const FreedMemoryReturned returned;
  store::for_each_kind([&]<class Row>() {
    if (auto report = sweep<Row>()) (void)enqueue_digest<Row>(*report);
  });
}

void InventoryServiceImpl::collect_and_publish_full() {
  const FreedMemoryReturned returned;
  store::for_each_kind([&]<class Row>() {
    auto report = sweep<Row>();
    if (!report) return;
    std::lock_guard lock(report_lock_);
    (void)enqueue_digest<Row>(*report);
    if (!cloud_holds<Row>(*report)) (void)enqueue_full_unlocked<Row>(false);
  });
  store::for_each_kind([&]<class Row>() {
    const std::string_view text = Kind<Row>::texts.name;
    auto status = store_->kind_status(text);
    if (!status) {
      zorvik::log::warn(kTarget, "inventory report store status lookup failed",
                        {{"kind", std::string(text)}, {"error", status.error().render()}});
      return;
    }
    zorvik::log::info(kTarget, "inventory report store status",
                      {{"kind", std::string(text)},
                       {"in_flight_report_id", status->in_flight_report_id.value_or("")},
                       {"in_flight_created_at", status->in_flight_created_at.value_or("")},
                       {"waiting_present", status->waiting_present ? "true" : "false"},
                       {"parked_rejected", std::to_string(status->parked_rejected)},
                       {"receipt_mode", status->receipt_mode}});
  });
}

template <class Row>
Result<std::uint32_t> InventoryServiceImpl::collect_and_publish() {
  const FreedMemoryReturned returned;
  auto report = ZV_TRY(sweep<Row>());
  (void)enqueue_digest<Row>(report);
  ZV_TRY(enqueue_full<Row>(false));
  return static_cast<std::uint32_t>(report.entry_count);
}

Result<std::uint32_t> InventoryServiceImpl::collect_and_publish_sbom() {
  return collect_and_publish<InventoryRow>();
}
Result<std::uint32_t> InventoryServiceImpl::collect_and_publish_hbom() {
  return collect_and_publish<HardwareRow>();
}
Result<std::uint32_t> InventoryServiceImpl::collect_and_publish_pbom() {
  return collect_and_publish<PolicyRow>();
}

Result<std::vector<portable::collect_rtc::RtcTrackCatalogEntry>>
InventoryServiceImpl::collect_and_publish_rtc_catalog() {
  const FreedMemoryReturned returned;
  SweepStart start;
  start.tenant = tenant_stamp();
  start.collected_at = zorvik::rfc3339(options_.clock.wall());
  start.deadline = options_.clock.monotonic() + std::chrono::seconds(86400);
  // At nice 10, as the sweeps run.
  (void)::setpriority(PRIO_PROCESS, 0, 10);

  std::vector<HardwareRow> tracks;
  if (options_.hardware.rtc_capture && options_.clock.monotonic() < start.deadline)
    tracks = portable::collect_rtc::rtc_tracks_from_hardware_rows(options_.hardware.rtc_capture(start.collected_at),
                                                                  start.collected_at);

  // Only the track rows are replaced; every other hardware row stays.
  ZV_TRY(store_->replace_rows_of(store::RowsOf::kind, {"rtc_audio", "rtc_video"}, tracks, start.tenant));

  const std::vector<HardwareRow> all = ZV_TRY(store_->list_rows<HardwareRow>());
  const DigestReport report = ZV_TRY(record_digest<HardwareRow>(digest_hex(all), all.size(), start));
  (void)enqueue_digest<HardwareRow>(report);
  ZV_TRY(enqueue_full<HardwareRow>(false));
  return portable::collect_rtc::catalog_entries(tracks);
}

Result<std::string> InventoryServiceImpl::collect_and_publish_rtc_result() {
  return portable::collect_rtc::rtc_collect_result_json(ZV_TRY(collect_and_publish_rtc_catalog()));
}

}  // namespace zorvik_agent::inventory
