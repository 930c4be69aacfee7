// Requests to the cloud (the enumerate request and its sweep of queued
// sessions whose windows ran out) and the url, release and cancel controls.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "ota/diagnostics/diagnostics.hpp"
#include "ota/engine/engine.hpp"
#include "ota/manifest/parse.hpp"
#include "ota/windows/windows.hpp"

namespace zorvik_agent::ota::engine {

namespace {

constexpr std::string_view kTarget = "ota::engine";

}  // namespace

void OtaEngine::publish_enumerate() {
  zorvik::Json active = zorvik::Json::array();
  if (auto ids = store_->non_terminal_deployment_ids())
    for (auto& id : *ids) active.push_back(std::move(id));
  std::string windows_rev;
  if (auto meta = store_->load_window_meta(); meta && *meta) windows_rev = (*meta)->windows_rev;
  std::string retention_rev;
  if (auto meta = store_->load_retention_meta(); meta && *meta) retention_rev = (*meta)->retention_rev;

  zorvik::Json request = zorvik::Json::object();
  request["active_deployment_ids"] = std::move(active);
  request["features"] = zorvik::Json::array({"device_queue"});
  request["kind"] = "enumerate";
  request["retention_rev"] = std::move(retention_rev);
  request["windows_rev"] = std::move(windows_rev);
  (void)publish_request(request);

  sweep_exhausted_windows();
}

void OtaEngine::sweep_exhausted_windows() {
  auto queued = store_->list_queued_sessions();
  if (!queued) return;
  for (const auto& deployment_id : *queued) {
    auto manifest = verified_stored_manifest(deployment_id);
    if (!manifest) continue;
    // Only sessions that wait for a window can run out of windows.
    if (manifest->window_policy != "next_window" && manifest->window_policy != "window_only") continue;

    auto session = store_->get_session(deployment_id);
    if (!session || !*session || (*session)->started_at) continue;
    auto standing = windows::load_standing_windows(*store_);
    if (!standing) continue;
    auto held = store_->list_held_exempt_ranges(deployment_id);
    if (!held) continue;

    const auto now = zorvik::now();
    const auto decision =
        windows::evaluate_window_gate(now, device_id_, *standing, *manifest,
                                      windows::parse_queued_at((*session)->queued_at), std::nullopt, false, *held);
    if (!decision.missed_exhausted) continue;

    fail_window_exhausted(std::move(**session), now);
  }
}

void OtaEngine::fail_window_exhausted(state::SessionRow row, zorvik::SystemTime now) {
  row.status = state::SessionStatus::failure;
  row.finished_at = zorvik::rfc3339(now);
  if (!store_->upsert_session(row)) return;
  PlanReportExtra extra;
  extra.reason = "window_missed_exhausted";
  publish_result(session_target(row.deployment_id, row.release_id), "failed", std::string("window_missed_exhausted"),
                 extra);
  wake_picker();
}

void OtaEngine::handle_url_grant(std::string_view payload) {
  auto parsed = zorvik::parse_json_strict(payload);
  if (!parsed) return;
  const zorvik::Json& message = *parsed;
  if (zorvik::json_text_member(message, "kind") == "log_upload_url") {
    if (diagnostics_) diagnostics_->handle_upload_grant(payload);
    return;
  }
  auto deployment_id = zorvik::json_text_member(message, "deployment_id");
  auto artifact_id = zorvik::json_text_member(message, "artifact_id");
  auto url = zorvik::json_text_member(message, "url");
  if (!deployment_id || !artifact_id || !url) return;
  std::optional<std::chrono::system_clock::time_point> expiry;
  if (auto text = zorvik::json_text_member(message, "expires_at")) {
    if (auto at = zorvik::parse_rfc3339(zorvik::trim(*text))) expiry = *at;
  }
  grants_->grant_with_expiry(*deployment_id, *artifact_id, *url, expiry);
}

void OtaEngine::handle_release_control(std::string_view payload) {
  auto parsed = zorvik::parse_json_strict(payload);
  if (!parsed) return;
  const zorvik::Json& message = *parsed;
  auto deployment_id = zorvik::json_text_member(message, "deployment_id");
  if (!deployment_id) return;
  // `hold` wins when present, whatever its type.
  auto hold = message.contains("hold") ? zorvik::json_text_member(message, "hold")
                                       : zorvik::json_text_member(message, "hold_name");
  if (!hold) return;
  auto changed = store_->apply_hold_release(*deployment_id, *hold);
  if (changed && *changed) wake_picker();
}

void OtaEngine::handle_cancel_control(std::string_view payload) {
  auto parsed = zorvik::parse_json_strict(payload);
  if (!parsed) {
    zorvik::log::warn(kTarget, "ota/control/cancel dropped: body is not JSON");
    return;
  }
  const zorvik::Json& message = *parsed;
  std::optional<std::string> deployment_id;
  if (message.is_string()) {
    const auto trimmed = zorvik::trim(message.get_ref<const std::string&>());
    if (!trimmed.empty()) deployment_id = std::string(trimmed);
  } else if (message.is_object()) {
    for (const char* name : {"deployment_id", "deploymentId", "id"}) {
      auto it = message.find(name);
      if (it == message.end()) continue;
      // A named deployment that cannot be read is not taken for the active one.
      if (!it->is_string()) {
        zorvik::log::warn(kTarget, "ota/control/cancel dropped: deployment id is not text", {{"member", name}});
        return;
      }
      deployment_id = it->get<std::string>();
      break;
    }
  }
  if (!deployment_id) {
    auto active = store_->active_session();
    if (!active || !*active) {
      zorvik::log::warn(kTarget, "ota/control/cancel dropped: no deployment_id and no active session");
      return;
    }
    deployment_id = (*active)->deployment_id;
  }
  zorvik::log::info(kTarget, "ota/control/cancel received", {{"deployment_id", *deployment_id}});
  request_cancel(*deployment_id);
}

void OtaEngine::request_cancel(std::string_view deployment_id) {
  auto session = store_->get_session(deployment_id);
  if (!session || !*session) {
    zorvik::log::warn(kTarget, "ota cancel ignored: no local session", {{"deployment_id", std::string(deployment_id)}});
    return;
  }
  if (state::is_terminal_session_status((*session)->status)) return;
  (void)store_->set_cancel_requested(deployment_id, true);
  if (!running()) {
    finalize_cancelled_session(deployment_id, (*session)->release_id);
    return;
  }
  // The executor polls the flag and stops; the picker closes the session.
  zorvik::log::info(kTarget, "ota cancel requested; executor will stop",
                    {{"deployment_id", std::string(deployment_id)}});
}

}  // namespace zorvik_agent::ota::engine
