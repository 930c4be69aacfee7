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

namespace zorvik_agent::inventory {

using zorvik::Json;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr std::string_view kTarget = "inventory";
constexpr std::chrono::seconds kInquiryPeriod{15};

constexpr ReportKind kKinds[] = {ReportKind::software, ReportKind::hardware, ReportKind::policy};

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

std::optional<ReportKind> kind_from_text(std::string_view kind) {
  if (kind == "software") return ReportKind::software;
  if (kind == "hardware") return ReportKind::hardware;
  if (kind == "policy") return ReportKind::policy;
  return std::nullopt;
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

std::string_view report_kind_domain(ReportKind kind) {
  switch (kind) {
    case ReportKind::software:
      return "sbom";
    case ReportKind::hardware:
      return "hbom";
    case ReportKind::policy:
      return "pbom";
  }
  return "sbom";
}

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
  std::this_thread::sleep_for(d);
  return true;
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
      std::thread(std::move(run)).detach();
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
  if (*kind == "request_full")
    (void)enqueue_full(ReportKind::software, false);
  else if (*kind == "request_hw_full")
    (void)enqueue_full(ReportKind::hardware, false);
  else if (*kind == "request_policy_full")
    (void)enqueue_full(ReportKind::policy, false);
  else if (*kind == "report_receipt")
    handle_report_receipt(message);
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
  const auto kind = kind_from_text(rejected->kind);
  if (!kind) {
    zorvik::log::warn(kTarget, "unknown inventory kind needs rebuild after rejection", {{"kind", rejected->kind}});
    return;
  }
  if (auto sent = enqueue_full(*kind, input.status == "rejected"); !sent)
    zorvik::log::warn(kTarget, "inventory report rebuild after rejection failed",
                      {{"kind", rejected->kind}, {"error", sent.error().render()}});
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
  for (ReportKind kind : kKinds) {
    if (!config_.domain_enabled(report_kind_domain(kind))) continue;
    auto stored = stored_digest_report(kind);
    if (!stored) continue;
    (void)enqueue_digest(kind, *stored);
  }
}

void InventoryServiceImpl::on_post_ota_session() {
  const FreedMemoryReturned returned;
  for (ReportKind kind : kKinds)
    if (auto report = sweep(kind)) (void)enqueue_digest(kind, *report);
}

void InventoryServiceImpl::collect_and_publish_full() {
  const FreedMemoryReturned returned;
  for (ReportKind kind : kKinds) {
    auto report = sweep(kind);
    if (!report) continue;
    std::lock_guard lock(report_lock_);
    (void)enqueue_digest(kind, *report);
    if (!cloud_holds(kind, *report)) (void)enqueue_full_unlocked(kind, false);
  }
  for (ReportKind kind : kKinds) {
    const std::string_view text = report_kind_text(kind);
    auto status = store_->kind_status(text);
    if (!status) {
      zorvik::log::warn(kTarget, "inventory report store status lookup failed",
                        {{"kind", std::string(text)}, {"error", status.error().render()}});
      continue;
    }
    zorvik::log::info(kTarget, "inventory report store status",
                      {{"kind", std::string(text)},
                       {"in_flight_report_id", status->in_flight_report_id.value_or("")},
                       {"in_flight_created_at", status->in_flight_created_at.value_or("")},
                       {"waiting_present", status->waiting_present ? "true" : "false"},
                       {"parked_rejected", std::to_string(status->parked_rejected)},
                       {"receipt_mode", status->receipt_mode}});
  }
}

Result<std::uint32_t> InventoryServiceImpl::collect_and_publish(ReportKind kind) {
  const FreedMemoryReturned returned;
  auto report = ZV_TRY(sweep(kind));
  (void)enqueue_digest(kind, report);
  ZV_TRY(enqueue_full(kind, false));
  return static_cast<std::uint32_t>(report.entry_count);
}

Result<std::uint32_t> InventoryServiceImpl::collect_and_publish_sbom() {
  return collect_and_publish(ReportKind::software);
}
Result<std::uint32_t> InventoryServiceImpl::collect_and_publish_hbom() {
  return collect_and_publish(ReportKind::hardware);
}
Result<std::uint32_t> InventoryServiceImpl::collect_and_publish_pbom() {
  return collect_and_publish(ReportKind::policy);
}

Result<std::vector<collect_rtc::RtcTrackCatalogEntry>> InventoryServiceImpl::collect_and_publish_rtc_catalog() {
  const FreedMemoryReturned returned;
  SweepStart start;
  start.tenant = tenant_stamp();
  start.collected_at = zorvik::rfc3339(options_.clock.wall());
  start.deadline = options_.clock.monotonic() + std::chrono::seconds(86400);
  // At nice 10, as the sweeps run.
  (void)::setpriority(PRIO_PROCESS, 0, 10);

  std::vector<HardwareRow> tracks;
  if (options_.hardware.rtc_capture && options_.clock.monotonic() < start.deadline)
    tracks = collect_rtc::rtc_tracks_from_hardware_rows(options_.hardware.rtc_capture(start.collected_at),
                                                        start.collected_at);

  // Only the track rows are replaced; every other hardware row stays.
  std::vector<store::HardwareInventoryRow> stored;
  stored.reserve(tracks.size());
  for (const auto& t : tracks) stored.push_back(hardware_row_to_store(t, start.tenant));
  ZV_TRY(store_->replace_hw_inventory_kinds({"rtc_audio", "rtc_video"}, stored, start.tenant));

  std::vector<HardwareRow> all;
  for (const auto& s : ZV_TRY(store_->list_hw_inventory_rows())) all.push_back(store_to_hardware_row(s));
  const DigestReport report = ZV_TRY(record_digest(ReportKind::hardware, hardware_digest_hex(all), all.size(), start));
  (void)enqueue_digest(ReportKind::hardware, report);
  ZV_TRY(enqueue_full(ReportKind::hardware, false));
  return collect_rtc::catalog_entries(tracks);
}

Result<std::string> InventoryServiceImpl::collect_and_publish_rtc_result() {
  return collect_rtc::rtc_collect_result_json(ZV_TRY(collect_and_publish_rtc_catalog()));
}

}  // namespace zorvik_agent::inventory
