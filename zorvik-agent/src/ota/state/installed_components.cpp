// Installed components with the capabilities they provide, and the artefacts
// retained for them; the retention collection reads and trims both.

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "ota/state/provides_glob.hpp"
#include "ota/state/state_store.hpp"

namespace zorvik_agent::ota::state {

using namespace zorvik::sqlite;
using zorvik::Result;
using zorvik::Status;

namespace {

constexpr std::string_view kUpsertComponentRow =
    "INSERT INTO sw_inventory (kind, source, name, version, arch, vendor, installed_at, collected_at, device_id, "
    "project_id, fleet_id, superseded) VALUES ('ota_component', 'zorvik', ?1, ?2, '', NULL, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT(kind, source, name, version, arch, scope, scope_id) DO UPDATE SET "
    "collected_at = excluded.collected_at, installed_at = excluded.installed_at, device_id = excluded.device_id, "
    "project_id = excluded.project_id, fleet_id = excluded.fleet_id, superseded = excluded.superseded";

constexpr std::string_view kDeleteCurrentRow =
    "DELETE FROM sw_inventory WHERE kind = 'ota_component' AND name = ?1 AND version = ?2 AND superseded = 0";

}  // namespace

Status OtaStateStore::apply_component_provides_transition(const InstalledComponent& component,
                                                          std::string_view deployment_id, const TenantStamp& t) {
  std::string now = zorvik::rfc3339(zorvik::now());
  std::int32_t pin = component.pin ? 1 : 0;
  std::string depends_json = zorvik::Json(component.depends_on).dump();
  std::optional<std::string> pname, pversion;
  if (component.provides) {
    pname = component.provides->name;
    pversion = component.provides->version;
  }

  // Reported with the component's result, which the drainer makes durable first.
  return with_relaxed_tx([&](Database& db) -> Status {
    auto current_stmt = ZV_TRY(
        db.prepare_cached("SELECT name, version FROM sw_inventory WHERE kind = 'ota_component' AND superseded = 0"));
    auto current = ZV_TRY(query_all(current_stmt, [](const Statement& s) -> Result<ProvidesKey> {
      auto n = ZV_TRY(s.column<std::string>(0));
      auto v = ZV_TRY(s.column<std::string>(1));
      return ProvidesKey{std::move(n), std::move(v)};
    }));

    for (const auto& pattern : component.clears_provides) {
      for (const auto& [name, version] : current) {
        if (!glob_matches(pattern, name)) continue;
        ZV_TRY(exec_bound(db, kDeleteCurrentRow, name, version));
        ZV_TRY(exec_bound(db,
                          "UPDATE ota_retained_artifacts SET superseded = 1 "
                          "WHERE provides_name = ?1 AND provides_version = ?2",
                          name, version));
      }
    }

    if (component.provides) {
      const auto& n = *pname;
      const auto& v = *pversion;
      ZV_TRY(exec_bound(db, kDeleteCurrentRow, n, v));
      ZV_TRY(exec_bound(db, kUpsertComponentRow, n, v, now, now, t.device_id, t.project_id, t.fleet_id, 0));
      ZV_TRY(exec_bound(db,
                        "UPDATE ota_retained_artifacts SET superseded = 1 "
                        "WHERE provides_name = ?1 AND provides_version != ?2",
                        n, v));
      auto older_stmt = ZV_TRY(prepare_bound(db,
                                             "SELECT provides_name, provides_version, installed_at "
                                             "FROM ota_retained_artifacts WHERE provides_name = ?1 "
                                             "AND provides_version != ?2 AND superseded = 1",
                                             n, v));
      struct Older {
        std::string name, version, installed_at;
      };
      auto older = ZV_TRY(query_all(older_stmt, [](const Statement& s) -> Result<Older> {
        ColumnReader c(s);
        Older o;
        ZV_READ_COL(c, o, name);
        ZV_READ_COL(c, o, version);
        ZV_READ_COL(c, o, installed_at);
        return o;
      }));
      for (const auto& o : older) {
        ZV_TRY(exec_bound(db, kUpsertComponentRow, o.name, o.version, o.installed_at, now, t.device_id, t.project_id,
                          t.fleet_id, 1));
      }
    }

    ZV_TRY(exec_bound(db,
                      "INSERT INTO ota_installed_components (deployment_id, component_id, name, provides_name, "
                      "provides_version, depends_on_json, pin, installed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                      "ON CONFLICT(deployment_id, component_id) DO UPDATE SET name = excluded.name, "
                      "provides_name = excluded.provides_name, provides_version = excluded.provides_version, "
                      "depends_on_json = excluded.depends_on_json, pin = excluded.pin, "
                      "installed_at = excluded.installed_at",
                      deployment_id, component.component_id, component.name, pname, pversion, depends_json, pin, now));

    if (component.provides) {
      auto upsert = ZV_TRY(db.prepare_cached(
          "INSERT INTO ota_retained_artifacts (sha256, provides_name, provides_version, pin, superseded, "
          "installed_at, deployment_id, component_id) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?7) "
          "ON CONFLICT(sha256) DO UPDATE SET provides_name = excluded.provides_name, "
          "provides_version = excluded.provides_version, installed_at = excluded.installed_at, "
          "deployment_id = excluded.deployment_id, component_id = excluded.component_id, superseded = 0, "
          "pin = MAX(ota_retained_artifacts.pin, excluded.pin)"));
      for (const auto& d : component.artifact_digests) {
        ZV_TRY(upsert.reset());
        ZV_TRY(upsert.bind_all(zorvik::ascii_lower(d), *pname, *pversion, pin, now, deployment_id,
                               component.component_id));
        ZV_TRY(upsert.run());
      }
    }
    return {};
  });
}

Result<std::vector<RetainedArtifactRow>> OtaStateStore::list_retained_artifacts() {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached(
      "SELECT sha256, provides_name, provides_version, pin, superseded, installed_at, deployment_id, component_id "
      "FROM ota_retained_artifacts ORDER BY installed_at DESC"));
  return query_all(stmt, [](const Statement& s) -> Result<RetainedArtifactRow> {
    ColumnReader c(s);
    RetainedArtifactRow r;
    ZV_READ_COL(c, r, sha256);
    ZV_READ_COL(c, r, provides_name);
    ZV_READ_COL(c, r, provides_version);
    ZV_READ_COL(c, r, pin);
    ZV_READ_COL(c, r, superseded);
    ZV_READ_COL(c, r, installed_at);
    ZV_READ_COL(c, r, deployment_id);
    ZV_READ_COL(c, r, component_id);
    return r;
  });
}

Status OtaStateStore::delete_retained_artifact(std::string_view sha256) {
  std::string digest = zorvik::ascii_lower(sha256);
  auto guard = lock();
  ZV_TRY(exec_bound(db_, "DELETE FROM ota_retained_artifacts WHERE sha256 = ?1", digest));
  ZV_TRY(exec_bound(db_, "DELETE FROM ota_staged_session_pins WHERE sha256 = ?1", digest));
  return exec_bound(db_, "DELETE FROM ota_staged_artifacts WHERE sha256 = ?1", digest);
}

Status OtaStateStore::delete_superseded_inventory_row(std::string_view name, std::string_view version) {
  auto guard = lock();
  return exec_bound(db_,
                    "DELETE FROM sw_inventory WHERE kind = 'ota_component' AND name = ?1 AND version = ?2 "
                    "AND superseded = 1",
                    name, version);
}

Result<std::map<ProvidesKey, std::uint32_t>> OtaStateStore::provides_dependency_refcount_versioned() {
  auto guard = lock();
  struct Installed {
    std::string name;
    std::optional<std::string> provides_name, provides_version;
    std::string depends_on_json;
  };
  auto stmt = ZV_TRY(db_.prepare_cached(
      "SELECT name, provides_name, provides_version, depends_on_json FROM ota_installed_components"));
  auto rows = ZV_TRY(query_all(stmt, [](const Statement& s) -> Result<Installed> {
    ColumnReader c(s);
    Installed r;
    ZV_READ_COL(c, r, name);
    ZV_READ_COL(c, r, provides_name);
    ZV_READ_COL(c, r, provides_version);
    ZV_READ_COL(c, r, depends_on_json);
    return r;
  }));
  std::map<std::string, ProvidesKey> by_name;
  for (const auto& r : rows) {
    if (r.provides_name && r.provides_version) by_name[r.name] = {*r.provides_name, *r.provides_version};
  }
  std::map<ProvidesKey, std::uint32_t> counts;
  auto current = ZV_TRY(db_.prepare_cached(
      "SELECT COUNT(*) FROM sw_inventory WHERE kind = 'ota_component' AND name = ?1 AND version = ?2 "
      "AND superseded = 0"));
  for (const auto& r : rows) {
    if (!r.provides_name || !r.provides_version) continue;
    ZV_TRY(current.reset());
    ZV_TRY(current.bind_all(*r.provides_name, *r.provides_version));
    ZV_TRY(current.step());
    if (ZV_TRY(current.column<std::int64_t>(0)) == 0) continue;
    auto deps = zorvik::parse_json_strict(r.depends_on_json);
    if (!deps || !deps->is_array()) continue;
    // An element that is not a string makes the whole list unreadable.
    bool all_strings = true;
    for (const auto& d : *deps) all_strings = all_strings && d.is_string();
    if (!all_strings) continue;
    for (const auto& d : *deps) {
      if (auto it = by_name.find(d.get<std::string>()); it != by_name.end()) ++counts[it->second];
    }
  }
  return counts;
}

}  // namespace zorvik_agent::ota::state
