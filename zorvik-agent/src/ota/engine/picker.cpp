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

// When a session is due: `scheduled_at` when set, else `queued_at`. None
// when that text is missing or not RFC 3339 (such a session counts as due);
// a well-formed time too far ahead to hold counts as the farthest time.
std::optional<zorvik::SystemTime> due_time(const state::SessionRow& session) {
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
  auto order = choose_next_session();
  if (!order) return std::unexpected(std::move(order.error()));
  if (!*order) return {};
  // After a jitter wait the run verifies the manifest afresh.
  const bool waited = (*order)->jitter > std::chrono::seconds::zero();
  if (waited) std::this_thread::sleep_for((*order)->jitter);
  (void)run_plan_session((*order)->deployment_id, (*order)->reason, waited ? nullptr : (*order)->checked.get());
  return {};
}

void OtaEngine::picker_loop() {
  for (;;) {
    {
      std::unique_lock lock(picker_mu_);
      picker_cv_.wait(lock, [&] { return picker_wake_ || picker_stopping_; });
      if (picker_stopping_) return;
      picker_wake_ = false;
    }
    // The wake taken counts on as this tick until the tick is done.
    catch_tick_panic("ota_picker_worker", [&] {
      auto order = choose_next_session();
      if (order && *order) dispatch_run(std::move(**order));
    });
    activity_.leave();
  }
}

void OtaEngine::dispatch_run(RunOrder order) {
  {
    std::lock_guard lock(session_mu_);
    // One session at a time: the end of the running one wakes the picker.
    if (session_busy_) return;
    session_busy_ = true;
  }
  activity_.enter();
  try {
    sessions_.start([self = shared_from_this(), order = std::move(order)] {
      catch_tick_panic("ota_session_run", [&] {
        bool stopped = false;
        if (order.jitter > std::chrono::seconds::zero()) {
          std::unique_lock lock(self->picker_mu_);
          stopped = self->picker_cv_.wait_for(lock, order.jitter, [&] { return self->picker_stopping_; });
        }
        // After a jitter wait the run verifies the manifest afresh.
        if (!stopped)
          (void)self->run_plan_session(order.deployment_id, order.reason,
                                       order.jitter > std::chrono::seconds::zero() ? nullptr : order.checked.get());
      });
      {
        std::lock_guard lock(self->session_mu_);
        self->session_busy_ = false;
      }
      // A tick woken by the run's end may have found this thread still busy:
      // wake once more now that it is free.
      self->wake_picker();
      self->activity_.leave();
    });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(session_mu_);
      session_busy_ = false;
    }
    activity_.leave();
    zorvik::log::error(kTarget, "failed to spawn thread", {{"err", e.what()}});
  }
}

zorvik::Result<std::optional<OtaEngine::RunOrder>> OtaEngine::choose_next_session() {
  using Chosen = std::optional<RunOrder>;
  auto next = store_->next_runnable_session();
  if (!next) return std::unexpected(std::move(next.error()));
  if (!*next) return Chosen{};
  const std::string deployment_id = (*next)->deployment_id;

  if (auto due = due_time(**next); due && *due > zorvik::now()) return Chosen{};

  if (!gate_trust_freshness_before_verify(deployment_id)) return Chosen{};

  auto bytes = load_manifest(deployment_id);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) {
    ZV_TRY(publish_request(zorvik::Json{{"deployment_id", deployment_id}, {"kind", "manifest"}}));
    return Chosen{};
  }

  auto trust = store_->trust()->load_trust_set();
  if (!trust) return std::unexpected(std::move(trust.error()));
  // Verified once, at the intake or by an earlier tick, while nothing it
  // hangs on has changed.
  auto plan = verified_.find(deployment_id, **bytes, *trust, zorvik::now());
  if (!plan) {
    auto verified = manifest::parse_and_verify(**bytes, *trust);
    if (!verified) {
      (void)fail_codesign_manifest_recheck(deployment_id, verified.error());
      return Chosen{};
    }
    plan = verified_.remember(deployment_id, **bytes, *trust, std::move(*verified));
  }
  // Kept whole for the run this tick may order, which takes it as checked.
  auto checked =
      std::make_shared<CheckedManifest>(CheckedManifest{std::move(**bytes), std::move(*trust), std::move(plan)});
  const manifest::Manifest* manifest = checked->plan.get();
  const auto* trust_set = &checked->trust;

  if (!codesign_session_gate(deployment_id, min_trust_list_version_of(*manifest), trust_set->codesign)) return Chosen{};

  auto session = store_->get_session(deployment_id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!*session) return Chosen{};
  state::SessionRow row = std::move(**session);

  if (self_update_armed_for(deployment_id)) {
    zorvik::log::info(kTarget, "ota resume skipped: self-update trial is armed; awaiting boot-time confirm/revert",
                      {{"deployment_id", deployment_id}});
    return Chosen{};
  }
  if (state::is_terminal_session_status(row.status)) return Chosen{};
  if (row.cancel_requested) {
    finalize_cancelled_session(deployment_id, row.release_id);
    return Chosen{};
  }

  auto windows = windows::load_standing_windows(*store_);
  if (!windows) return std::unexpected(std::move(windows.error()));
  auto held = store_->list_held_exempt_ranges(deployment_id);
  const std::vector<state::HeldInterval> held_intervals = held ? std::move(*held) : std::vector<state::HeldInterval>{};

  const bool already_started = row.started_at.has_value() || row.status == state::SessionStatus::in_progress;
  const auto now = zorvik::now();
  const auto decision =
      windows::evaluate_window_gate(now, device_id_, *windows, *manifest, windows::parse_queued_at(row.queued_at),
                                    windows::parse_started_at(row.started_at), already_started, held_intervals);

  if (decision.missed_exhausted) {
    fail_window_exhausted(std::move(row), now);
    return Chosen{};
  }
  if (decision.awaiting_window) {
    row.status = state::SessionStatus::awaiting_window;
    if (!store_->upsert_session(row)) return Chosen{};
    PlanReportExtra extra;
    if (decision.next_window_at) extra.next_window_open_at = zorvik::rfc3339(*decision.next_window_at);
    publish_result(session_target(deployment_id, row.release_id), "awaiting-window", std::nullopt, extra);
    return Chosen{};
  }
  if (!decision.allow) return Chosen{};
  return Chosen{RunOrder{deployment_id, decision.reason,
                         std::chrono::seconds(static_cast<std::int64_t>(decision.jitter_secs)), std::move(checked)}};
}

void OtaEngine::window_timer_loop(StopChannel& stop) {
  // This loop has no per-turn guard: a failure ends the thread, and the
  // worker's record shows it as ended.
  try {
    while (!stop.try_receive()) {
      wake_picker();
      const auto idle = std::chrono::duration_cast<std::chrono::seconds>(window_timer_idle_);
      std::chrono::nanoseconds sleep = window_timer_idle_;
      if (auto next = store_->next_runnable_session(); next && *next) {
        const auto now = zorvik::now();
        if (auto due = due_time(**next); due && *due > now) {
          const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(*due - now);
          sleep =
              std::clamp<std::chrono::seconds>(ahead, std::chrono::seconds(1), std::max(idle, std::chrono::seconds(1)));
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
        wake_picker();
      auto active = store_->active_session();
      if (active && *active && (*active)->status == state::SessionStatus::in_progress &&
          !self_update_armed_for((*active)->deployment_id))
        wake_picker();
    });
  }
}

}  // namespace zorvik_agent::ota::engine
