// Plan intake: enumerate replies, hold releases and signed manifests on the
// plan control topic.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_record.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "managed_config/permits.hpp"
#include "ota/engine/engine.hpp"
#include "ota/engine/plan_message.hpp"
#include "ota/executor/plan_executor.hpp"
#include "ota/executor/retention.hpp"
#include "ota/manifest/parse.hpp"
#include "ota/self_update/agent_bootstrap.hpp"
#include "ota/self_update/slot_store.hpp"
#include "ota/windows/window_set_handler.hpp"
#include "trust/signing/role_keys.hpp"

namespace zorvik_agent::ota::engine {

namespace {

constexpr std::string_view kTarget = "ota::engine";

// The report status that re-announces a closed session's result.
std::string_view result_status_of(state::SessionStatus session_status) {
  return state::wire_text(session_status).value_or(state::db_text(session_status));
}

// A whole number within the signed 64-bit range; anything else is absent.
std::optional<std::int64_t> i64_member(const zorvik::Json& object, std::string_view name) {
  const auto* m = zorvik::json_member(object, name);
  if (m == nullptr) return std::nullopt;
  if (m->is_number_unsigned()) {
    const auto v = m->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (m->is_number_integer()) return m->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const manifest::Manifest> VerifiedManifests::find(std::string_view deployment_id,
                                                                  std::string_view bytes,
                                                                  const trust::signing::TrustSet& trust,
                                                                  zorvik::SystemTime now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(deployment_id);
  if (it == entries_.end()) return nullptr;
  const Entry& e = it->second;
  if (now >= e.valid_until || e.bytes != bytes || !trust::signing::same_signing_trust(e.trust, trust)) return nullptr;
  return e.plan;
}

std::shared_ptr<const manifest::Manifest> VerifiedManifests::remember(std::string_view deployment_id, std::string bytes,
                                                                      const trust::signing::TrustSet& trust,
                                                                      manifest::Manifest plan) {
  auto shared = std::make_shared<const manifest::Manifest>(std::move(plan));
  if (trust.codesign) return shared;
  // The verdict holds until the first key of the set expires; a key whose
  // expiry does not read is never remembered past.
  auto valid_until = zorvik::SystemTime::max();
  for (const auto& key : trust.keys) {
    if (!key.expires_at || zorvik::trim(*key.expires_at).empty()) continue;
    auto expires = zorvik::parse_rfc3339(zorvik::trim(*key.expires_at));
    if (!expires) return shared;
    valid_until = std::min(valid_until, *expires);
  }
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_.insert_or_assign(std::string(deployment_id), Entry{std::move(bytes), trust, valid_until, shared});
  return shared;
}

// Manifests have one home, the state store: every reader (picker, session
// run, recovery, prestager) sees the same bytes after a restart.
zorvik::Result<std::optional<std::string>> OtaEngine::load_manifest(std::string_view deployment_id) {
  return store_->get_manifest(deployment_id);
}

std::optional<manifest::Manifest> OtaEngine::verified_stored_manifest(std::string_view deployment_id) {
  auto bytes = load_manifest(deployment_id);
  if (!bytes || !*bytes) return std::nullopt;
  auto trust = store_->trust()->load_trust_set();
  if (!trust) return std::nullopt;
  auto parsed = manifest::parse_and_verify(**bytes, *trust);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

void OtaEngine::nack_manifest_reject(std::string_view deployment_id, std::string_view release_id,
                                     std::string_view reason, std::string_view message,
                                     const std::optional<std::string>& code) {
  PlanReportExtra extra;
  extra.reason = std::string(reason);
  extra.error_code = code;
  enqueue_report(topics_.success, session_target(deployment_id, release_id), "rejected", std::string(message), extra,
                 false);
}

void OtaEngine::handle_control_plan(const PlanMessage& message) {
  auto permit = zorvik_core::managed_config::begin_application_operation("ota::handle_control_plan");
  if (!permit) return;  // a managed-configuration restart has begun
  if (const auto* reply = std::get_if<EnumerateReply>(&message.kind)) {
    handle_enumerate_reply(reply->body);
  } else if (const auto* release = std::get_if<HoldRelease>(&message.kind)) {
    handle_release_control(release->bytes);
  } else if (const auto* manifest = std::get_if<SignedManifest>(&message.kind)) {
    handle_manifest(*manifest);
  }
}

void OtaEngine::handle_enumerate_reply(const zorvik::Json& reply) {
  zorvik::log::info(kTarget, "ota plan control: enumerate reply");

  if (const auto* tenant = zorvik::json_member(reply, "tenant"))
    (void)store_->refresh_tenant(zorvik::json_text_member(*tenant, "project_id"),
                                 zorvik::json_text_member(*tenant, "fleet_id"));

  if (auto remote = i64_member(reply, "trust_version")) {
    // Trust versions are 32-bit on the device; the cloud's number is taken as such.
    const auto remote32 = static_cast<std::int32_t>(*remote);
    (void)store_->trust()->set_remote_trust_version(remote32);
    if (auto trust = store_->trust()->load_trust_set()) {
      if (auto request = trust::signing::trust_sync_request_if_stale(trust->trust_version, remote32))
        (void)publish_request(*request);
    }
  }

  if (auto remote = i64_member(reply, "trust_list_version")) {
    (void)store_->trust()->set_remote_trust_list_version(*remote);
    (void)publish_request(zorvik::Json{{"kind", "trust_list_sync"}});
  }

  if (window_handler_) {
    // Replies handled side by side apply their window blocks one at a time.
    std::lock_guard lock(window_apply_mu_);
    (void)window_handler_->apply_enumerate_block(reply);
  }
  if (auto node = zorvik::json_node_from(reply))
    (void)executor::provides::apply_enumerate_retention_block(*store_, *node);

  const auto* deployments = zorvik::json_member(reply, "deployments");
  if (deployments == nullptr || !deployments->is_array()) return;

  std::set<std::string, std::less<>> listed;
  for (const auto& entry : *deployments)
    if (auto id = zorvik::json_text_member(entry, "deployment_id")) listed.insert(std::move(*id));

  finalize_zombies(listed);

  for (const auto& entry : *deployments) {
    const auto id = zorvik::json_text_member(entry, "deployment_id");
    if (!id) continue;

    if (const auto* holds = zorvik::json_member(entry, "released_holds"); holds != nullptr && holds->is_array()) {
      for (const auto& hold : *holds) {
        if (!hold.is_string()) continue;
        auto changed = store_->apply_hold_release(*id, hold.get<std::string>());
        if (changed && *changed) wake_picker();
      }
    }

    const auto status = zorvik::json_text_member(entry, "status").value_or("");
    if (status == "cancelled") {
      request_cancel(*id);
      continue;
    }
    if (status == "successful" || status == "failure" || status == "rolled_back") continue;
    if (status == "retry" || status == "pending" || status == "in-progress") {
      auto session = store_->get_session(*id);
      if (session && *session && state::is_terminal_session_status((*session)->status)) republish_terminal(**session);
    }

    auto session = store_->get_session(*id);
    if (session && *session && state::is_terminal_session_status((*session)->status)) continue;
    auto stored = load_manifest(*id);
    if (stored && *stored) continue;
    (void)publish_request(zorvik::Json{{"deployment_id", *id}, {"kind", "manifest"}});
  }

  wake_picker();
}

void OtaEngine::finalize_zombies(const std::set<std::string, std::less<>>& listed) {
  auto live = store_->non_terminal_deployment_ids();
  if (!live) return;
  std::optional<std::string> running_id;
  if (running()) {
    if (auto active = store_->active_session(); active && *active) running_id = (*active)->deployment_id;
  }

  std::vector<std::string> zombies;
  zombie_strikes_.with([&](auto& strikes) {
    for (const auto& id : listed) strikes.erase(id);
    for (const auto& id : *live) {
      if (listed.contains(id)) continue;
      if (++strikes[id] < 2) continue;
      if (id == running_id || self_update_armed_for(id)) continue;
      auto session = store_->get_session(id);
      // Queued and never started or scheduled: the cloud may simply not list it yet.
      if (session && *session && !(*session)->started_at && !(*session)->scheduled_at) continue;
      zombies.push_back(id);
    }
    for (const auto& id : zombies) strikes.erase(id);
  });

  for (const auto& id : zombies) {
    auto session = store_->get_session(id);
    if (!session || !*session) continue;
    finalize_cancelled_session(id, (*session)->release_id);
  }
}

void OtaEngine::republish_terminal(const state::SessionRow& session) {
  if (!republished_terminal_.with([&](auto& ids) { return ids.insert(session.deployment_id).second; })) return;
  publish_result(session_target(session.deployment_id, session.release_id), result_status_of(session.status),
                 std::nullopt, PlanReportExtra{});
}

void OtaEngine::handle_manifest(const SignedManifest& message) {
  const auto& raw_id = message.deployment_id;
  if (!gate_trust_freshness_before_verify(raw_id)) return;

  auto trust = store_->trust()->load_trust_set();
  if (!trust) return;
  const bool usable = trust->codesign || std::any_of(trust->keys.begin(), trust->keys.end(),
                                                     [](const trust::signing::TrustKey& k) { return k.active; });
  if (!usable) return;

  auto verified = manifest::verify(message.document, *trust);
  if (!verified) {
    const auto& error = verified.error();
    zorvik::log::warn(kTarget, "ota manifest verify failed", {{"error", error.render()}});
    if (!raw_id) return;
    if (auto code = trust::codesign::code_of(error)) {
      const std::string name(trust::codesign::as_str(*code));
      nack_manifest_reject(*raw_id, "", name, error.message(), name);
    } else {
      const auto verify_code = manifest::verify_code_of(error);
      const char* reason = verify_code == manifest::VerifyCode::UnsupportedVersion ? "unsupported_manifest_version"
                           : verify_code == manifest::VerifyCode::RepeatedMember   ? "malformed_manifest"
                                                                                   : "signature_verify_failed";
      nack_manifest_reject(*raw_id, "", reason, error.message(), std::nullopt);
    }
    return;
  }
  const auto& m = *verified;
  zorvik::log::info(kTarget, "ota manifest accepted",
                    {{"deployment_id", m.deployment_id},
                     {"release_id", m.release_id},
                     {"components", std::to_string(m.components.size())}});

  auto digest = manifest::manifest_hash(m);
  if (!digest) return;
  const std::string hash = zorvik::hex_lower(*digest);
  if (!manifest_dedupe_.with([&](auto& hashes) { return hashes.insert(hash).second; })) return;
  // Only a seeded manifest stays handled: one refused or not stored is judged
  // again when it comes back unchanged.
  auto forget = [&] { manifest_dedupe_.with([&](auto& hashes) { hashes.erase(hash); }); };

  // A session of its own rules the orphan out without the scan for the active one.
  if (auto own = store_->get_session(m.deployment_id); !own || !*own) {
    if (auto active = store_->active_session(); active && *active)
      (void)self_update::bootstrap::fail_orphaned_self_update_session(*store_, topics_.success, device_id_);
  }

  if (!gate_release_freshness(m, true)) {
    nack_manifest_reject(m.deployment_id, m.release_id, "release_downgrade",
                         "manifest issued_at rejected by anti-downgrade gate", std::nullopt);
    forget();
    return;
  }

  if (auto existing = store_->get_session(m.deployment_id); existing && *existing &&
                                                            state::is_terminal_session_status((*existing)->status) &&
                                                            (*existing)->manifest_hash != hash) {
    (void)store_->drop_session(m.deployment_id);
    if (auto context = self_update::slots_of(*store_).load_self_update_context();
        context && *context && (*context)->deployment_id == m.deployment_id)
      (void)self_update::slots_of(*store_).clear_self_update_context();
  }

  const auto stamp = store_->tenant_stamp(device_id_);
  if (!executor::seed_session_from_manifest(*store_, m, stamp)) {
    forget();
    return;
  }
  if (m.scheduled_at) {
    if (auto session = store_->get_session(m.deployment_id); session && *session) {
      auto row = std::move(**session);
      row.scheduled_at = m.scheduled_at;
      (void)store_->upsert_session(row);
    }
  }

  const auto& payload = message.document.bytes;
  if (store_->put_manifest(m.deployment_id, payload)) (void)verified_.remember(m.deployment_id, payload, *trust, m);

  PlanReportExtra extra;
  extra.scheduled_at = m.scheduled_at;
  publish_result(session_target(m.deployment_id, m.release_id), "queued", std::nullopt, extra);

  std::optional<std::uint64_t> min_version;
  if (m.min_trust_list_version)
    min_version = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *m.min_trust_list_version));
  (void)codesign_session_gate(m.deployment_id, min_version, trust->codesign);

  wake_picker();
}

}  // namespace zorvik_agent::ota::engine
