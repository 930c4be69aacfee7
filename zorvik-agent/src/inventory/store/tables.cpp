// Software, hardware and policy inventory rows, their meta rows and report sequence numbers.

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>

#include "common/text.hpp"
#include "inventory/store/inventory_store.hpp"
#include "inventory/store/reports.hpp"
#include "store/sql_util.hpp"

namespace zorvik_agent::inventory::store {

using namespace zorvik_agent::store::detail;
using zorvik::fail;

namespace {

// Select list in the order of InventoryRow's fields.
constexpr std::string_view kSwSelect =
    "kind, source, name, version, arch, vendor, installed_at, collected_at, device_id, project_id, fleet_id, "
    "superseded, purl, cpe, license_spdx, supplier, scope, scope_id, scope_label, registry_subkey, product_code, "
    "installer, appx_package_full_name, appx_package_family_name, appx_scope";
constexpr std::string_view kSwInsert =
    "INSERT INTO sw_inventory (kind, source, name, version, arch, vendor, installed_at, collected_at, device_id, "
    "project_id, fleet_id, superseded, purl, cpe, license_spdx, supplier, scope, scope_id, scope_label, "
    "registry_subkey, product_code, installer, appx_package_full_name, appx_package_family_name, appx_scope) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
    "?23, ?24, ?25)";
constexpr std::string_view kHwColumns =
    "kind, name, identifier, vendor, model, version, capacity, properties_json, collected_at, device_id, "
    "project_id, fleet_id, superseded";
constexpr std::string_view kPolicyColumns =
    "kind, source, scope, identifier, name, category, value, enforced, authority, properties_json, collected_at, "
    "device_id, project_id, fleet_id, superseded";

// The names of one inventory kind's tables and their texts.
struct KindTables {
  std::string_view meta_table;
  std::string_view meta_upsert_context;
};
constexpr KindTables kSoftware{"sw_inventory_meta", "upsert inventory meta"};
constexpr KindTables kHardware{"hw_inventory_meta", "upsert hw inventory meta"};
constexpr KindTables kPolicy{"policy_inventory_meta", "upsert policy inventory meta"};

Status insert_sw(Statement& stmt, const InventoryRow& r, const std::string& device_id,
                 const std::optional<std::string>& project_id, const std::optional<std::string>& fleet_id,
                 bool superseded) {
  ZV_TRY(stmt.reset());
  ZV_TRY(stmt.bind_all(r.kind, r.source, r.name, r.version, r.arch, r.vendor, r.installed_at, r.collected_at, device_id,
                       project_id, fleet_id, superseded, r.purl, r.cpe, r.license_spdx, r.supplier, r.scope, r.scope_id,
                       r.scope_label, r.registry_subkey, r.product_code, r.installer, r.appx_package_full_name,
                       r.appx_package_family_name, r.appx_scope));
  return stmt.run();
}

Result<InventoryRow> read_sw(const Statement& s) {
  Cols c(s);
  InventoryRow r;
  ZV_READ_COL(c, r, kind);
  ZV_READ_COL(c, r, source);
  ZV_READ_COL(c, r, name);
  ZV_READ_COL(c, r, version);
  ZV_READ_COL(c, r, arch);
  ZV_READ_COL(c, r, vendor);
  ZV_READ_COL(c, r, installed_at);
  ZV_READ_COL(c, r, collected_at);
  ZV_READ_COL(c, r, device_id);
  ZV_READ_COL(c, r, project_id);
  ZV_READ_COL(c, r, fleet_id);
  ZV_READ_COL(c, r, superseded);
  ZV_READ_COL(c, r, purl);
  ZV_READ_COL(c, r, cpe);
  ZV_READ_COL(c, r, license_spdx);
  ZV_READ_COL(c, r, supplier);
  ZV_READ_COL(c, r, scope);
  ZV_READ_COL(c, r, scope_id);
  ZV_READ_COL(c, r, scope_label);
  ZV_READ_COL(c, r, registry_subkey);
  ZV_READ_COL(c, r, product_code);
  ZV_READ_COL(c, r, installer);
  ZV_READ_COL(c, r, appx_package_full_name);
  ZV_READ_COL(c, r, appx_package_family_name);
  ZV_READ_COL(c, r, appx_scope);
  return r;
}

Result<HardwareInventoryRow> read_hw(const Statement& s) {
  Cols c(s);
  HardwareInventoryRow r;
  ZV_READ_COL(c, r, kind);
  ZV_READ_COL(c, r, name);
  ZV_READ_COL(c, r, identifier);
  ZV_READ_COL(c, r, vendor);
  ZV_READ_COL(c, r, model);
  ZV_READ_COL(c, r, version);
  ZV_READ_COL(c, r, capacity);
  ZV_READ_COL(c, r, properties_json);
  ZV_READ_COL(c, r, collected_at);
  ZV_READ_COL(c, r, device_id);
  ZV_READ_COL(c, r, project_id);
  ZV_READ_COL(c, r, fleet_id);
  ZV_READ_COL(c, r, superseded);
  return r;
}

Result<PolicyInventoryRow> read_policy(const Statement& s) {
  Cols c(s);
  PolicyInventoryRow r;
  ZV_READ_COL(c, r, kind);
  ZV_READ_COL(c, r, source);
  ZV_READ_COL(c, r, scope);
  ZV_READ_COL(c, r, identifier);
  ZV_READ_COL(c, r, name);
  ZV_READ_COL(c, r, category);
  ZV_READ_COL(c, r, value);
  ZV_READ_COL(c, r, enforced);
  ZV_READ_COL(c, r, authority);
  ZV_READ_COL(c, r, properties_json);
  ZV_READ_COL(c, r, collected_at);
  ZV_READ_COL(c, r, device_id);
  ZV_READ_COL(c, r, project_id);
  ZV_READ_COL(c, r, fleet_id);
  ZV_READ_COL(c, r, superseded);
  return r;
}

Result<InventoryMeta> read_meta(const Statement& s) {
  Cols c(s);
  InventoryMeta m;
  ZV_READ_COL(c, m, digest);
  ZV_READ_COL(c, m, report_seq);
  ZV_READ_COL(c, m, last_collected_at);
  ZV_READ_COL(c, m, last_reported_digest);
  ZV_READ_COL(c, m, device_id);
  ZV_READ_COL(c, m, project_id);
  ZV_READ_COL(c, m, fleet_id);
  return m;
}

Status replace_sw(Database& db, std::string_view column, std::string_view value, const std::vector<InventoryRow>& rows,
                  const TenantStamp& t) {
  ZV_TRY(exec_bound(db, fmt::format("DELETE FROM sw_inventory WHERE {} = ?1", column), value));
  auto insert = ZV_TRY(db.prepare_cached(kSwInsert));
  for (const auto& r : rows) ZV_TRY(insert_sw(insert, r, t.device_id, t.project_id, t.fleet_id, false));
  return {};
}

Status insert_hw(Database& db, const std::vector<HardwareInventoryRow>& rows, const TenantStamp& t) {
  auto insert = ZV_TRY(db.prepare_cached(fmt::format(
      "INSERT INTO hw_inventory ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)", kHwColumns)));
  for (const auto& r : rows) {
    ZV_TRY(insert.reset());
    ZV_TRY(insert.bind_all(r.kind, r.name, r.identifier, r.vendor, r.model, r.version, r.capacity, r.properties_json,
                           r.collected_at, t.device_id, t.project_id, t.fleet_id, r.superseded));
    ZV_TRY(insert.run());
  }
  return {};
}

Result<InventoryMeta> load_meta(Database& db, const KindTables& k) {
  auto stmt = ZV_TRY(db.prepare_cached(
      fmt::format("SELECT digest, report_seq, last_collected_at, last_reported_digest, device_id, project_id, fleet_id "
                  "FROM {} WHERE id = 1",
                  k.meta_table)));
  auto meta = ZV_TRY(query_optional(stmt, read_meta));
  return meta.value_or(InventoryMeta{});
}

Status upsert_meta(Database& db, const KindTables& k, const InventoryMeta& m) {
  return ctx(exec_bound(db,
                        fmt::format("INSERT INTO {} (id, digest, report_seq, last_collected_at, last_reported_digest, "
                                    "device_id, project_id, fleet_id) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                                    "ON CONFLICT(id) DO UPDATE SET digest = excluded.digest, "
                                    "report_seq = excluded.report_seq, last_collected_at = excluded.last_collected_at, "
                                    "last_reported_digest = excluded.last_reported_digest, "
                                    "device_id = excluded.device_id, project_id = excluded.project_id, "
                                    "fleet_id = excluded.fleet_id",
                                    k.meta_table),
                        m.digest, m.report_seq, m.last_collected_at, m.last_reported_digest, m.device_id, m.project_id,
                        m.fleet_id),
             k.meta_upsert_context);
}

Result<std::int64_t> reserve_seq(Database& db, const KindTables& k, std::string_view digest, const TenantStamp& t) {
  auto read = ZV_TRY(db.prepare_cached(fmt::format("SELECT report_seq FROM {} WHERE id = 1", k.meta_table)));
  auto seq = ZV_TRY(query_optional(read, [](const Statement& s) { return s.column<std::int64_t>(0); }));
  std::int64_t next = seq.value_or(0) + 1;
  ZV_TRY(exec_bound(db,
                    fmt::format("INSERT INTO {} (id, digest, report_seq, device_id, project_id, fleet_id) "
                                "VALUES (1, ?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET "
                                "digest = excluded.digest, report_seq = excluded.report_seq, "
                                "device_id = excluded.device_id, project_id = excluded.project_id, "
                                "fleet_id = excluded.fleet_id",
                                k.meta_table),
                    digest, next, t.device_id, t.project_id, t.fleet_id));
  return next;
}

}  // namespace

// ---- software ---------------------------------------------------------------

Status InventoryStore::replace_inventory_kind(std::string_view kind, const std::vector<InventoryRow>& rows,
                                              const TenantStamp& tenant) {
  return with_tx([&](Database& db) { return replace_sw(db, "kind", kind, rows, tenant); });
}

Status InventoryStore::replace_inventory_source(std::string_view source, const std::vector<InventoryRow>& rows,
                                                const TenantStamp& tenant) {
  return with_tx([&](Database& db) { return replace_sw(db, "source", source, rows, tenant); });
}

Status InventoryStore::upsert_inventory_row(const InventoryRow& r) {
  auto guard = lock();
  auto run = [&]() -> Status {
    auto stmt = ZV_TRY(db_.prepare_cached(fmt::format(
        "{} ON CONFLICT(kind, source, name, version, arch, scope, scope_id) DO UPDATE SET "
        "vendor = excluded.vendor, installed_at = excluded.installed_at, collected_at = excluded.collected_at, "
        "device_id = excluded.device_id, project_id = excluded.project_id, fleet_id = excluded.fleet_id, "
        "superseded = excluded.superseded, purl = excluded.purl, cpe = excluded.cpe, "
        "license_spdx = excluded.license_spdx, supplier = excluded.supplier, scope = excluded.scope, "
        "scope_id = excluded.scope_id, scope_label = excluded.scope_label, "
        "registry_subkey = excluded.registry_subkey, product_code = excluded.product_code, "
        "installer = excluded.installer, appx_package_full_name = excluded.appx_package_full_name, "
        "appx_package_family_name = excluded.appx_package_family_name, appx_scope = excluded.appx_scope",
        kSwInsert)));
    return insert_sw(stmt, r, r.device_id, r.project_id, r.fleet_id, r.superseded);
  };
  return ctx(run(), "upsert inventory row");
}

Result<std::vector<InventoryRow>> InventoryStore::list_inventory_rows() {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached(
      fmt::format("SELECT {} FROM sw_inventory ORDER BY kind, source, name, version, arch", kSwSelect)));
  return query_all(stmt, read_sw);
}

Result<InventoryMeta> InventoryStore::load_inventory_meta() {
  auto guard = lock();
  return load_meta(db_, kSoftware);
}

Status InventoryStore::upsert_inventory_meta(const InventoryMeta& meta) {
  auto guard = lock();
  return upsert_meta(db_, kSoftware, meta);
}

// ---- hardware ---------------------------------------------------------------

Status InventoryStore::replace_hw_inventory(const std::vector<HardwareInventoryRow>& rows, const TenantStamp& tenant) {
  return with_tx([&](Database& db) -> Status {
    ZV_TRY(db.exec("DELETE FROM hw_inventory"));
    return insert_hw(db, rows, tenant);
  });
}

Status InventoryStore::replace_hw_inventory_kinds(const std::vector<std::string>& kinds,
                                                  const std::vector<HardwareInventoryRow>& rows,
                                                  const TenantStamp& tenant) {
  return with_tx([&](Database& db) -> Status {
    for (const auto& kind : kinds) ZV_TRY(exec_bound(db, "DELETE FROM hw_inventory WHERE kind = ?1", kind));
    return insert_hw(db, rows, tenant);
  });
}

Result<std::vector<HardwareInventoryRow>> InventoryStore::list_hw_inventory_rows() {
  auto guard = lock();
  auto stmt = ZV_TRY(
      db_.prepare_cached(fmt::format("SELECT {} FROM hw_inventory ORDER BY kind, identifier, name", kHwColumns)));
  return query_all(stmt, read_hw);
}

Result<InventoryMeta> InventoryStore::load_hw_inventory_meta() {
  auto guard = lock();
  return load_meta(db_, kHardware);
}

Status InventoryStore::upsert_hw_inventory_meta(const InventoryMeta& meta) {
  auto guard = lock();
  return upsert_meta(db_, kHardware, meta);
}

// ---- policy -----------------------------------------------------------------

Status InventoryStore::replace_policy_inventory(const std::vector<PolicyInventoryRow>& rows, const TenantStamp& t) {
  return with_tx([&](Database& db) -> Status {
    ZV_TRY(db.exec("DELETE FROM policy_inventory"));
    auto insert = ZV_TRY(db.prepare_cached(fmt::format(
        "INSERT INTO policy_inventory ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
        kPolicyColumns)));
    for (const auto& r : rows) {
      ZV_TRY(insert.reset());
      ZV_TRY(insert.bind_all(r.kind, r.source, r.scope, r.identifier, r.name, r.category, r.value, r.enforced,
                             r.authority, r.properties_json, r.collected_at, t.device_id, t.project_id, t.fleet_id,
                             r.superseded));
      ZV_TRY(insert.run());
    }
    return {};
  });
}

Result<std::vector<PolicyInventoryRow>> InventoryStore::list_policy_inventory_rows() {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached(
      fmt::format("SELECT {} FROM policy_inventory ORDER BY kind, source, scope, identifier", kPolicyColumns)));
  return query_all(stmt, read_policy);
}

Result<InventoryMeta> InventoryStore::load_policy_inventory_meta() {
  auto guard = lock();
  return load_meta(db_, kPolicy);
}

Status InventoryStore::upsert_policy_inventory_meta(const InventoryMeta& meta) {
  auto guard = lock();
  return upsert_meta(db_, kPolicy, meta);
}

// ---- report sequence numbers -------------------------------------------------

namespace {

Result<ReportReservation> reserve(InventoryStore& store, const KindTables& k, std::string_view digest,
                                  const TenantStamp& tenant) {
  // The id is made before the lock is taken.
  auto report_id = ZV_TRY(new_uuid_v4());
  auto seq = ZV_TRY(store.with_tx([&](Database& db) { return reserve_seq(db, k, digest, tenant); }));
  return ReportReservation{seq, std::move(report_id)};
}

}  // namespace

Result<ReportReservation> InventoryStore::reserve_inventory_report_seq(std::string_view digest,
                                                                       const TenantStamp& tenant) {
  return reserve(*this, kSoftware, digest, tenant);
}

Result<ReportReservation> InventoryStore::reserve_hw_inventory_report_seq(std::string_view digest,
                                                                          const TenantStamp& tenant) {
  return reserve(*this, kHardware, digest, tenant);
}

Result<ReportReservation> InventoryStore::reserve_policy_inventory_report_seq(std::string_view digest,
                                                                              const TenantStamp& tenant) {
  return reserve(*this, kPolicy, digest, tenant);
}

// ---- plan conditions ---------------------------------------------------------

Status InventoryStore::upsert_ota_component_provides(std::string_view name, std::string_view version,
                                                     const TenantStamp& tenant) {
  InventoryRow row;
  row.kind = "ota_component";
  row.source = "zorvik";
  row.name = std::string(name);
  row.version = std::string(version);
  row.collected_at = zorvik::rfc3339(zorvik::now());
  row.device_id = tenant.device_id;
  row.project_id = tenant.project_id;
  row.fleet_id = tenant.fleet_id;
  row.scope = "machine";
  return upsert_inventory_row(row);
}

Result<std::optional<std::string>> InventoryStore::inventory_fact_value(std::string_view fact) {
  if (fact == "os.family") return std::optional<std::string>("macos");
  constexpr std::string_view kApp = "app:";
  if (fact.size() < kApp.size() || !fact.starts_with(kApp)) return std::optional<std::string>();
  auto guard = lock();
  auto stmt = ZV_TRY(prepare_bound(db_,
                                   "SELECT version FROM sw_inventory "
                                   "WHERE kind IN ('ota_component', 'application', 'os_package') AND name = ?1 "
                                   "AND superseded = 0 "
                                   "ORDER BY CASE kind WHEN 'ota_component' THEN 0 ELSE 1 END LIMIT 1",
                                   fact.substr(kApp.size())));
  return query_optional(stmt, [](const Statement& s) { return s.column<std::string>(0); });
}

}  // namespace zorvik_agent::inventory::store
