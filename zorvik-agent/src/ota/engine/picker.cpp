// The picker (one tick: choose the next runnable session and run it), the
// window timer and the held-poll timer.

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "common/time.hpp"
#include "ota/engine/engine.hpp"
#include "ota/manifest/parse.hpp"
#include "ota/windows/windows.hpp"

namespace zorvik_agent::ota::engine {

namespace {

constexpr std::string_view kTarget = "ota::engine";
constexpr auto kWindowTimerIdle = std::chrono::seconds(30);

// When a session is due: `scheduled_at` when set, else `queued_at`. None
// when that text is missing or not RFC 3339 (such a session counts as due);
// a well-formed time too far ahead to hold counts as the farthest time.
std::optional<zorvik::SystemTime> due_time(const store::SessionRow& session) {
  const auto& text = session.scheduled_at ? session.scheduled_at : session.queued_at;
  if (!text) return std::nullopt;
  auto parsed = zorvik::parse_rfc3339(*text);
  if (parsed) return *parsed;
  if (parsed.error().code() == std::errc::result_out_of_range && text->compare(0, 4, "1970") > 0)
    return zorvik::SystemTime::max();
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> OtaEngine::min_trust_list_version_of(const manifest::Manifest& manifest) {
  if (!manifest.min_trust_list_version) return std::nullopt;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, *manifest.min_trust_list_version));
}

zorvik::Status OtaEngine::picker_tick() {
  auto next = store_->next_runnable_session();
  if (!next) return std::unexpected(std::move(next.error()));
  if (!*next) return {};
  const std::string deployment_id = (*next)->deployment_id;

  if (auto due = due_time(**next); due && *due > zorvik::now()) return {};

  if (!gate_trust_freshness_before_verify(deployment_id)) return {};

  auto bytes = load_manifest(deployment_id);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return publish_request(zorvik::Json{{"deployment_id", deployment_id}, {"kind", "manifest"}});

  auto trust = store_->trust()->load_trust_set();
  if (!trust) return std::unexpected(std::move(trust.error()));
  auto manifest = manifest::parse_and_verify(**bytes, *trust);
  if (!manifest) {
    (void)fail_codesign_manifest_recheck(deployment_id, manifest.error());
    return {};
  }

  if (!codesign_session_gate(deployment_id, min_trust_list_version_of(*manifest), trust->codesign)) return {};

  auto session = store_->get_session(deployment_id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session) return {};
  store::SessionRow row = std::move(**session);

  if (self_update_armed_for(deployment_id)) {
    zorvik::log::info(kTarget, "ota resume skipped: self-update trial is armed; awaiting boot-time confirm/revert",
                      {{"deployment_id", deployment_id}});
    return {};
  }
  if (store::is_terminal_session_status(row.status)) return {};
  if (row.cancel_requested) {
    finalize_cancelled_session(deployment_id, row.release_id);
    return {};
  }

  auto windows = windows::load_standing_windows(*store_);
  if (!windows) return std::unexpected(std::move(windows.error()));
  auto held = store_->list_held_exempt_ranges(deployment_id);
  const std::vector<store::HeldInterval> held_intervals = held ? std::move(*held) : std::vector<store::HeldInterval>{};

  const bool already_started = row.started_at.has_value() || row.status == store::SessionStatus::in_progress;
  const auto now = zorvik::now();
  const auto decision =
      windows::evaluate_window_gate(now, device_id_, *windows, *manifest, windows::parse_queued_at(row.queued_at),
                                    windows::parse_started_at(row.started_at), already_started, held_intervals);

  if (decision.missed_exhausted) {
    fail_window_exhausted(std::move(row), now);
    return {};
  }
  if (decision.awaiting_window) {
    row.status = store::SessionStatus::awaiting_window;
    if (!store_->upsert_session(row)) return {};
    PlanReportExtra extra;
    if (decision.next_window_at) extra.next_window_open_at = zorvik::rfc3339(*decision.next_window_at);
    publish_result(session_target(deployment_id, row.release_id), "awaiting-window", std::nullopt, extra);
    return {};
  }
  if (decision.allow) {
    if (decision.jitter_secs > 0) std::this_thread::sleep_for(std::chrono::seconds(decision.jitter_secs));
    (void)run_plan_session(deployment_id, decision.reason);
  }
  return {};
}

void OtaEngine::window_timer_loop(StopChannel& stop) {
  // This loop has no per-turn guard: a failure ends the thread, and the
  // worker's record shows it as ended.
  try {
    while (!stop.try_receive()) {
      spawn_picker();
      std::chrono::nanoseconds sleep = kWindowTimerIdle;
      if (auto next = store_->next_runnable_session(); next && *next) {
        const auto now = zorvik::now();
        if (auto due = due_time(**next); due && *due > now) {
          const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(*due - now);
          sleep = std::clamp<std::chrono::seconds>(ahead, std::chrono::seconds(1), kWindowTimerIdle);
        }
      }
      if (stop.receive_for(sleep)) return;
    }
  } catch (const std::exception& e) {
    zorvik::log::error(kTarget, "window timer loop ended", {{"error", e.what()}});
  }
}

void OtaEngine::held_poll_loop(StopChannel& stop) {
  for (;;) {
    const auto interval = held_poll_interval_ ? *held_poll_interval_ : config::held_reenum_interval_from_env();
    if (stop.receive_for(held_poll_sleep(interval, device_id_, zorvik::unix_seconds_now()))) return;
    catch_tick_panic("ota_held_poll_loop", [&] {
      publish_enumerate();
      if (running()) return;
      if (auto awaiting = store_->active_session_with_awaiting_confirm_component(); awaiting && *awaiting)
        spawn_picker();
      auto active = store_->active_session();
      if (active && *active && (*active)->status == store::SessionStatus::in_progress &&
          !self_update_armed_for((*active)->deployment_id))
        spawn_picker();
    });
  }
}

}  // namespace zorvik_agent::ota::engine
