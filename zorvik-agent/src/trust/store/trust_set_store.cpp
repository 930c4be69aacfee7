// The organisation's OTA signing trust set: keys, version, policy, the
// announced remote version and the newest accepted release time.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::trust {

using namespace zorvik::sqlite;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;
using zorvik::sqlite::Database;
using zorvik::sqlite::Statement;
using zorvik_core::enrollment::OtaTrustKeyWire;
using zorvik_core::enrollment::OtaTrustSetWire;

namespace {

bool ieq(std::string_view a, std::string_view b) {
  return zorvik::ascii_lower(a) == zorvik::ascii_lower(b);
}

std::string effective_role(const OtaTrustKeyWire& k) {
  return zorvik::trim(k.role).empty() ? std::string("platform") : k.role;
}

trust::signing::TrustPolicy desired_policy(const OtaTrustSetWire& d) {
  if (!d.policy) return {};
  return {d.policy->version, d.policy->required_roles, d.policy->loosen_role, d.policy->loosen_key_id,
          d.policy->loosen_signature};
}

// The stored set without its code-signing part, on a connection already held.
Result<trust::signing::TrustSet> read_trust_set_conn(Database& db) {
  trust::signing::TrustSet set;
  auto v = ZV_TRY(db.prepare_cached("SELECT trust_version FROM ota_trust_meta WHERE id = 1"));
  if (ZV_TRY(v.step())) set.trust_version = ZV_TRY(v.column<std::int32_t>(0));
  auto org = [&]() -> Result<std::optional<std::string>> {
    auto stmt = ZV_TRY(db.prepare_cached("SELECT org_id FROM ota_trust_meta WHERE id = 1"));
    if (!ZV_TRY(stmt.step())) return std::optional<std::string>();
    return stmt.column<std::optional<std::string>>(0);
  };
  set.org_id = ZV_TRY(with_context(org(), "load trust org_id"));

  auto policy = ZV_TRY(db.prepare_cached(
      "SELECT version, required_roles_json, loosen_role, loosen_key_id, loosen_signature FROM ota_trust_policy "
      "WHERE id = 1"));
  if (ZV_TRY(policy.step())) {
    ColumnReader c(policy);
    set.policy.version = ZV_TRY(c.next<std::int32_t>());
    auto roles_json = ZV_TRY(c.next<std::string>());
    set.policy.required_roles = {"platform"};
    if (auto j = zorvik::parse_json_strict(roles_json);
        j && j->is_array() && std::all_of(j->begin(), j->end(), [](auto& e) { return e.is_string(); })) {
      set.policy.required_roles = j->get<std::vector<std::string>>();
    }
    ZV_READ_COL(c, set.policy, loosen_role);
    ZV_READ_COL(c, set.policy, loosen_key_id);
    ZV_READ_COL(c, set.policy, loosen_signature);
  }

  auto keys = ZV_TRY(db.prepare_cached(
      "SELECT key_id, fingerprint, algorithm, pem, active, role, continuity_sig, expires_at FROM ota_trust_keys"));
  set.keys = ZV_TRY(query_all(keys, [](const Statement& s) -> Result<trust::signing::TrustKey> {
    ColumnReader c(s);
    trust::signing::TrustKey k;
    ZV_READ_COL(c, k, key_id);
    ZV_READ_COL(c, k, fingerprint);
    ZV_READ_COL(c, k, algorithm);
    ZV_READ_COL(c, k, pem);
    ZV_READ_COL(c, k, active);
    ZV_READ_COL(c, k, role);
    ZV_READ_COL(c, k, continuity_sig);
    ZV_READ_COL(c, k, expires_at);
    return k;
  }));
  return set;
}

// Equal sets at one version: same policy version and roles, and the same
// active keys by lower-cased fingerprint with the same pem, algorithm,
// expiry and role.
bool same_state(const trust::signing::TrustSet& current, const OtaTrustSetWire& desired,
                const trust::signing::TrustPolicy& p) {
  if (p.version != current.policy.version || p.required_roles != current.policy.required_roles) return false;
  std::map<std::string, const trust::signing::TrustKey*> have;
  for (const auto& k : current.keys) {
    if (k.active) have[zorvik::ascii_lower(k.fingerprint)] = &k;
  }
  std::map<std::string, const OtaTrustKeyWire*> want;
  for (const auto& k : desired.keys) {
    if (ieq(k.status, "active")) want[zorvik::ascii_lower(k.fingerprint)] = &k;
  }
  if (have.size() != want.size()) return false;
  auto trimmed = [](const std::optional<std::string>& s) {
    return s ? std::optional<std::string>(std::string(zorvik::trim(*s))) : std::nullopt;
  };
  for (const auto& [fp, d] : want) {
    auto it = have.find(fp);
    if (it == have.end()) return false;
    const auto& c = *it->second;
    if (zorvik::trim(c.pem) != zorvik::trim(d->pem) || c.algorithm != d->algorithm ||
        trimmed(c.expires_at) != trimmed(d->expires_at) || c.role != effective_role(*d)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<trust::signing::TrustSet> TrustStore::load_trust_set() {
  trust::signing::TrustSet set;
  {
    auto guard = lock();
    set = ZV_TRY(read_trust_set_conn(db_));
  }
  set.codesign = ZV_TRY(load_codesign_state());
  return set;
}

Result<bool> TrustStore::apply_trust_set_authenticated(const OtaTrustSetWire& desired, bool exempt_platform_continuity,
                                                       const trust::signing::TrustSetChecks& checks) {
  if (desired.trust_version < 1) return fail("trust_version must be >= 1");
  if (desired.keys.empty()) return fail("trust set requires at least one key");
  for (const auto& k : desired.keys) {
    if (k.algorithm != "ecdsa-p256") return fail(fmt::format("unsupported trust key algorithm: {}", k.algorithm));
    if (zorvik::trim(k.pem).empty() || zorvik::trim(k.fingerprint).empty()) {
      return fail("trust key missing pem or fingerprint");
    }
  }
  auto policy = desired_policy(desired);
  std::string roles_json;
  try {
    roles_json = zorvik::Json(policy.required_roles).dump();
  } catch (const std::exception& e) {
    return fail(zorvik::Error(e.what()).context("encode policy roles"));
  }
  auto codesign = ZV_TRY(load_codesign_state());

  // The checks and the write share one immediate transaction, so two
  // appliers cannot both pass the version ratchet.
  return with_tx([&](Database& db) -> Result<bool> {
    auto current = ZV_TRY(read_trust_set_conn(db));
    current.codesign = codesign;
    const auto local = current.trust_version;
    if (desired.trust_version == local) {
      if (same_state(current, desired, policy)) return false;
      return fail(fmt::format("trust_version replay rejected: local {} equals desired with differing state", local));
    }
    if (desired.trust_version < local) {
      return fail(fmt::format("trust_version regression: local {} > desired {}", local, desired.trust_version));
    }
    if (!current.org_id || zorvik::trim(*current.org_id).empty()) return fail("org_id required for trust-set apply");
    const std::string org_id = *current.org_id;
    if (!checks.verify_policy_ratchet || !checks.verify_continuity_for_apply) {
      return fail("trust-set checks unavailable");
    }
    ZV_TRY(checks.verify_policy_ratchet(org_id, current.policy, policy, current));
    ZV_TRY(checks.verify_continuity_for_apply(org_id, current, desired.keys, exempt_platform_continuity));

    std::set<std::string> active;
    for (const auto& k : desired.keys) {
      if (ieq(k.status, "active")) active.insert(zorvik::ascii_lower(k.fingerprint));
    }
    auto upsert = ZV_TRY(db.prepare_cached(
        "INSERT INTO ota_trust_keys (key_id, fingerprint, algorithm, pem, active, role, continuity_sig, expires_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(fingerprint) DO UPDATE SET active = excluded.active, "
        "expires_at = excluded.expires_at"));
    for (const auto& k : desired.keys) {
      ZV_TRY(upsert.reset());
      ZV_TRY(upsert.bind_all(k.key_id, k.fingerprint, k.algorithm, k.pem, ieq(k.status, "active") ? 1 : 0,
                             effective_role(k), k.continuity_sig, k.expires_at));
      ZV_TRY(upsert.run());
    }
    auto actives = ZV_TRY(db.prepare_cached("SELECT fingerprint FROM ota_trust_keys WHERE active = 1"));
    auto stored = ZV_TRY(query_all(actives, [](const Statement& s) { return s.column<std::string>(0); }));
    for (const auto& fp : stored) {
      if (!active.contains(zorvik::ascii_lower(fp))) {
        ZV_TRY(exec_bound(db, "UPDATE ota_trust_keys SET active = 0 WHERE fingerprint = ?1", fp));
      }
    }
    ZV_TRY(exec_bound(db,
                      "INSERT INTO ota_trust_meta (id, trust_version, org_id) VALUES (1, ?1, ?2) "
                      "ON CONFLICT(id) DO UPDATE SET trust_version = excluded.trust_version, "
                      "org_id = COALESCE(ota_trust_meta.org_id, excluded.org_id)",
                      desired.trust_version, org_id));
    ZV_TRY(exec_bound(db,
                      "INSERT INTO ota_trust_policy (id, version, required_roles_json, loosen_role, loosen_key_id, "
                      "loosen_signature) VALUES (1, ?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET "
                      "version = excluded.version, required_roles_json = excluded.required_roles_json, "
                      "loosen_role = excluded.loosen_role, loosen_key_id = excluded.loosen_key_id, "
                      "loosen_signature = excluded.loosen_signature",
                      policy.version, roles_json, policy.loosen_role, policy.loosen_key_id, policy.loosen_signature));
    return true;
  });
}

Status TrustStore::seed_trust_set_if_empty(const OtaTrustSetWire& desired, const std::optional<std::string>& org_id,
                                           const trust::signing::TrustSetChecks& checks) {
  if (org_id && !zorvik::trim(*org_id).empty()) ZV_TRY(set_trust_org_id(*org_id));
  auto current = ZV_TRY(load_trust_set());
  if (current.trust_version < 1 || current.keys.empty()) {
    ZV_TRY(apply_trust_set_authenticated(desired, false, checks));
  }
  return {};
}

Status TrustStore::set_trust_org_id(std::string_view org_id) {
  auto trimmed = zorvik::trim(org_id);
  if (trimmed.empty()) return {};
  auto guard = lock();
  return with_context(exec_bound(db_,
                                 "INSERT INTO ota_trust_meta (id, trust_version, org_id) VALUES (1, 0, ?1) "
                                 "ON CONFLICT(id) DO UPDATE SET org_id = excluded.org_id",
                                 trimmed),
                      "set trust org_id");
}

Status TrustStore::set_remote_trust_version(std::int32_t version) {
  auto guard = lock();
  return with_context(
      exec_bound(db_,
                 "INSERT INTO ota_trust_meta (id, trust_version, remote_trust_version) VALUES (1, 0, ?1) "
                 "ON CONFLICT(id) DO UPDATE SET remote_trust_version = excluded.remote_trust_version",
                 version),
      "set remote trust_version");
}

Result<std::optional<std::int32_t>> TrustStore::remote_trust_version() {
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<std::int32_t>> {
    auto stmt = ZV_TRY(db_.prepare_cached("SELECT remote_trust_version FROM ota_trust_meta WHERE id = 1"));
    if (!ZV_TRY(stmt.step())) return std::optional<std::int32_t>();
    return stmt.column<std::optional<std::int32_t>>(0);
  };
  return with_context(run(), "load remote trust_version");
}

Result<std::int32_t> TrustStore::trust_version() {
  auto guard = lock();
  return ZV_TRY(read_trust_set_conn(db_)).trust_version;
}

Result<bool> TrustStore::newer_trust_version_seen() {
  const std::int32_t local = ZV_TRY(trust_version());
  auto remote = ZV_TRY(remote_trust_version());
  return remote && *remote > local;
}

}  // namespace zorvik_agent::trust
