// The gates intake, picker and session run share: trust freshness before
// verification, release anti-downgrade, and the code-signing session gate,
// with the closing of a session that code-signing refused.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "ota/backend/live_step_backend.hpp"
#include "ota/engine/engine.hpp"
#include "trust/codesign/gate.hpp"
#include "trust/signing/role_keys.hpp"

namespace zorvik_agent::ota::engine {

namespace {

constexpr std::string_view kTarget = "ota::engine";

std::optional<zorvik::SystemTime> parse_issued_at(std::string_view text) {
  auto parsed = zorvik::parse_rfc3339(zorvik::trim(text));
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

bool OtaEngine::gate_trust_freshness_before_verify(const std::optional<std::string>& deployment_id) {
  auto must_sync = store_->must_sync_trust_before_verify(deployment_id);
  if (!must_sync) return false;
  if (!*must_sync) return true;
  auto trust = store_->trust()->load_trust_set();
  auto remote = store_->trust()->remote_trust_version();
  if (trust && remote && *remote) {
    if (auto request = trust::signing::trust_sync_request_if_stale(trust->trust_version, **remote))
      (void)publish_request(*request);
  }
  return false;
}

bool OtaEngine::gate_release_freshness(const manifest::Manifest& manifest, bool exempt_active) {
  bool active = false;
  if (exempt_active) {
    // Only a live session of its own can be the active one: the scan for
    // the active session is left out when there is none.
    auto own = store_->get_session(manifest.deployment_id);
    if (!own || (*own && state::is_live((*own)->status))) {
      auto session = store_->active_session();
      active = session && *session && (*session)->deployment_id == manifest.deployment_id;
    }
  }
  const auto issued = parse_issued_at(manifest.issued_at);
  std::optional<std::string> stored_text;
  if (auto stored = store_->last_accepted_manifest_issued_at()) stored_text = std::move(*stored);
  const auto stored = stored_text ? parse_issued_at(*stored_text) : std::nullopt;

  auto accept_and_store = [&] {
    (void)store_->set_last_accepted_manifest_issued_at(manifest.issued_at);
    return true;
  };

  if (active) {
    if (!issued) return true;
    if (stored && *issued < *stored) return true;
    return accept_and_store();
  }
  if (!issued) {
    zorvik::log::warn(kTarget,
                      "rejecting manifest: issued_at does not parse as RFC3339 (release anti-downgrade fails closed)",
                      {{"deployment_id", manifest.deployment_id}, {"issued_at", manifest.issued_at}});
    return false;
  }
  if (stored && *issued < *stored) {
    zorvik::log::warn(kTarget, "rejecting manifest: issued_at is older than the last accepted release (anti-downgrade)",
                      {{"deployment_id", manifest.deployment_id},
                       {"manifest_issued_at", manifest.issued_at},
                       {"last_accepted_issued_at", *stored_text}});
    return false;
  }
  return accept_and_store();
}

bool OtaEngine::codesign_session_gate(std::string_view deployment_id,
                                      std::optional<std::uint64_t> min_trust_list_version,
                                      const std::shared_ptr<const trust::codesign::state::CodesignState>& codesign) {
  if (!codesign) return true;
  // The check takes a signed version; a requirement beyond its range cannot
  // be met by any list, which the largest value keeps true.
  std::int64_t required = 0;
  if (min_trust_list_version)
    required = *min_trust_list_version > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(*min_trust_list_version);
  const trust::codesign::wire::TrustList* effective = codesign->trust_list ? &*codesign->trust_list : nullptr;
  auto decision =
      trust::codesign::gate::check(deployment_id, required, effective, zorvik::unix_seconds_now(),
                                   std::chrono::steady_clock::now(), trust::codesign::gate::stale_deadline());
  if (!decision) {
    const auto code = trust::codesign::code_of(decision.error()).value_or(trust::codesign::Code::Malformed);
    (void)fail_codesign_session(deployment_id, code, decision.error().message());
    return false;
  }
  switch (*decision) {
    case trust::codesign::gate::Decision::proceed:
      return true;
    case trust::codesign::gate::Decision::wait_and_sync:
      (void)publish_request(zorvik::Json{{"kind", "trust_list_sync"}});
      return false;
    case trust::codesign::gate::Decision::wait:
      return false;
  }
  return false;
}

bool OtaEngine::fail_codesign_session(std::string_view deployment_id, trust::codesign::Code code,
                                      std::string_view message) {
  auto session = store_->get_session(deployment_id);
  if (!session || !*session) return false;
  auto row = std::move(**session);
  if (state::is_terminal_session_status(row.status)) return true;
  if (self_update_armed_for(deployment_id)) return false;
  row.status = state::SessionStatus::failure;
  row.finished_at = zorvik::rfc3339(zorvik::now());
  if (!store_->upsert_session(row)) return false;
  PlanReportExtra extra;
  extra.error_code = std::string(trust::codesign::as_str(code));
  publish_result(session_target(deployment_id, row.release_id), "failed", std::string(message), extra);
  return true;
}

bool OtaEngine::fail_codesign_manifest_recheck(std::string_view deployment_id, const zorvik::Error& error) {
  return backend::fail_codesign_manifest_recheck(
      deployment_id, error, [this](std::string_view id, trust::codesign::Code code, std::string_view message) {
        return fail_codesign_session(id, code, message);
      });
}

}  // namespace zorvik_agent::ota::engine
