// The rows of each inventory kind, their meta rows and report sequence numbers.

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <iterator>

#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "inventory/store/inventory_store.hpp"
#include "inventory/store/reports.hpp"

namespace zorvik_agent::inventory::store {

using namespace zorvik::sqlite;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;

namespace {

// ---- columns -----------------------------------------------------------------

// Properties travel as compact JSON text; a text that does not parse reads as none.
Status bind_value(Statement& stmt, int index, const std::optional<zorvik::Json>& value) {
  if (!value) return stmt.bind(index, nullptr);
  return stmt.bind(index, value->dump(-1, ' ', false, zorvik::Json::error_handler_t::replace));
}
template <class T>
Status bind_value(Statement& stmt, int index, const T& value) {
  return stmt.bind(index, value);
}

Status read_value(ColumnReader& cols, std::optional<zorvik::Json>& out) {
  auto text = ZV_TRY(cols.next<std::optional<std::string>>());
  out.reset();
  if (!text) return {};
  auto value = zorvik::parse_json_loose(*text);
  if (!value.is_discarded()) out = std::move(value);
  return {};
}
template <class T>
Status read_value(ColumnReader& cols, T& out) {
  out = ZV_TRY(cols.next<T>());
  return {};
}

// The kind's columns, then the tenant and "superseded".
template <class Row>
const std::string& column_list() {
  static const std::string list = [] {
    std::string out;
    for_each_field(Kind<Row>::columns, [&](const auto& f) { fmt::format_to(std::back_inserter(out), "{}, ", f.name); });
    return out + "device_id, project_id, fleet_id, superseded";
  }();
  return list;
}
template <class Row>
constexpr int kColumnCount = static_cast<int>(std::tuple_size_v<decltype(Kind<Row>::columns)>) + 4;

template <class Row>
const std::string& insert_sql() {
  static const std::string sql = [] {
    std::string params;
    for (int i = 1; i <= kColumnCount<Row>; ++i)
      fmt::format_to(std::back_inserter(params), "{}?{}", i > 1 ? ", " : "", i);
    return fmt::format("INSERT INTO {} ({}) VALUES ({})", Kind<Row>::texts.table, column_list<Row>(), params);
  }();
  return sql;
}

template <class Row>
Status insert_row(Statement& stmt, const Row& row, const TenantStamp& t, bool superseded) {
  ZV_TRY(stmt.reset());
  int index = 0;
  Status bound;
  auto bind = [&](const auto& value) {
    if (bound) bound = bind_value(stmt, ++index, value);
  };
  for_each_field(Kind<Row>::columns, [&](const auto& f) { bind(row.*f.member); });
  bind(t.device_id);
  bind(t.project_id);
  bind(t.fleet_id);
  bind(superseded);
  ZV_TRY(bound);
  return stmt.run();
}

template <class Row>
Result<Row> read_row(const Statement& stmt) {
  ColumnReader cols(stmt);
  Row row;
  Status read;
  auto next = [&](auto& value) {
    if (read) read = read_value(cols, value);
  };
  for_each_field(Kind<Row>::columns, [&](const auto& f) { next(row.*f.member); });
  next(row.tenant.device_id);
  next(row.tenant.project_id);
  next(row.tenant.fleet_id);
  next(row.superseded);
  ZV_TRY(read);
  return row;
}

// Collected rows take the store's tenant.
template <class Row>
Status insert_collected(Database& db, const std::vector<Row>& rows, const TenantStamp& t) {
  auto insert = ZV_TRY(db.prepare_cached(insert_sql<Row>()));
  for (const auto& r : rows)
    ZV_TRY(insert_row(insert, r, t, Kind<Row>::texts.replace_clears_superseded ? false : r.superseded));
  return {};
}

// ---- meta rows -----------------------------------------------------------------

Result<InventoryMeta> read_meta(const Statement& s) {
  ColumnReader c(s);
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

template <class Row>
Result<InventoryMeta> load_meta_conn(Database& db) {
  auto stmt = ZV_TRY(db.prepare_cached(
      fmt::format("SELECT digest, report_seq, last_collected_at, last_reported_digest, device_id, project_id, fleet_id "
                  "FROM {} WHERE id = 1",
                  Kind<Row>::texts.meta_table)));
  auto meta = ZV_TRY(query_optional(stmt, read_meta));
  return meta.value_or(InventoryMeta{});
}

template <class Row>
Status upsert_meta_conn(Database& db, const InventoryMeta& m) {
  return with_context(
      exec_bound(db,
                 fmt::format("INSERT INTO {} (id, digest, report_seq, last_collected_at, last_reported_digest, "
                             "device_id, project_id, fleet_id) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                             "ON CONFLICT(id) DO UPDATE SET digest = excluded.digest, "
                             "report_seq = excluded.report_seq, last_collected_at = excluded.last_collected_at, "
                             "last_reported_digest = excluded.last_reported_digest, "
                             "device_id = excluded.device_id, project_id = excluded.project_id, "
                             "fleet_id = excluded.fleet_id",
                             Kind<Row>::texts.meta_table),
                 m.digest, m.report_seq, m.last_collected_at, m.last_reported_digest, m.device_id, m.project_id,
                 m.fleet_id),
      std::string(Kind<Row>::texts.meta_upsert_context));
}

template <class Row>
Result<std::int64_t> reserve_seq_conn(Database& db, std::string_view digest, const TenantStamp& t) {
  auto read =
      ZV_TRY(db.prepare_cached(fmt::format("SELECT report_seq FROM {} WHERE id = 1", Kind<Row>::texts.meta_table)));
  auto seq = ZV_TRY(query_optional(read, [](const Statement& s) { return s.column<std::int64_t>(0); }));
  std::int64_t next = seq.value_or(0) + 1;
  ZV_TRY(exec_bound(db,
                    fmt::format("INSERT INTO {} (id, digest, report_seq, device_id, project_id, fleet_id) "
                                "VALUES (1, ?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET "
                                "digest = excluded.digest, report_seq = excluded.report_seq, "
                                "device_id = excluded.device_id, project_id = excluded.project_id, "
                                "fleet_id = excluded.fleet_id",
                                Kind<Row>::texts.meta_table),
                    digest, next, t.device_id, t.project_id, t.fleet_id));
  return next;
}

}  // namespace

// ---- the rows of each kind ------------------------------------------------------

template <class Row>
Status InventoryStore::replace_rows(const std::vector<Row>& rows, const TenantStamp& tenant) {
  return with_tx([&](Database& db) -> Status {
    ZV_TRY(db.exec(fmt::format("DELETE FROM {}", Kind<Row>::texts.table)));
    return insert_collected(db, rows, tenant);
  });
}

template <class Row>
Status InventoryStore::replace_rows_of(RowsOf column, const std::vector<std::string>& values,
                                       const std::vector<Row>& rows, const TenantStamp& tenant) {
  const std::string_view name = column == RowsOf::kind ? "kind" : "source";
  return with_tx([&](Database& db) -> Status {
    for (const auto& value : values)
      ZV_TRY(exec_bound(db, fmt::format("DELETE FROM {} WHERE {} = ?1", Kind<Row>::texts.table, name), value));
    return insert_collected(db, rows, tenant);
  });
}

template <class Row>
Result<std::vector<Row>> InventoryStore::list_rows() {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached(fmt::format("SELECT {} FROM {} ORDER BY {}", column_list<Row>(),
                                                    Kind<Row>::texts.table, Kind<Row>::texts.order)));
  return query_all(stmt, read_row<Row>);
}

template <class Row>
Result<InventoryMeta> InventoryStore::load_meta() {
  auto guard = lock();
  return load_meta_conn<Row>(db_);
}

template <class Row>
Status InventoryStore::upsert_meta(const InventoryMeta& meta) {
  auto guard = lock();
  return upsert_meta_conn<Row>(db_, meta);
}

template <class Row>
Result<ReportReservation> InventoryStore::reserve_report_seq(std::string_view digest, const TenantStamp& tenant) {
  // The id is made before the lock is taken.
  auto report_id = ZV_TRY(new_uuid_v4());
  auto seq = ZV_TRY(with_tx([&](Database& db) { return reserve_seq_conn<Row>(db, digest, tenant); }));
  return ReportReservation{seq, std::move(report_id)};
}

// The row operations of every kind, emitted here for the other libraries.
template <class Kinds>
struct RowOperations;
template <class... Rows>
struct RowOperations<std::tuple<Rows...>> {
  static constexpr auto operations =
      std::tuple{std::tuple{&InventoryStore::replace_rows<Rows>, &InventoryStore::replace_rows_of<Rows>,
                            &InventoryStore::list_rows<Rows>, &InventoryStore::load_meta<Rows>,
                            &InventoryStore::upsert_meta<Rows>, &InventoryStore::reserve_report_seq<Rows>}...};
};
template struct RowOperations<RowTypes>;

Status InventoryStore::upsert_inventory_row(const InventoryRow& r) {
  auto guard = lock();
  auto run = [&]() -> Status {
    static const std::string sql = [] {
      // Every column but the key's is taken from the new row.
      std::string set;
      for_each_field(Kind<InventoryRow>::columns, [&](const auto& f) {
        if (f.name == "kind" || f.name == "source" || f.name == "name" || f.name == "version" || f.name == "arch")
          return;
        fmt::format_to(std::back_inserter(set), "{0} = excluded.{0}, ", f.name);
      });
      return fmt::format(
          "{} ON CONFLICT(kind, source, name, version, arch, scope, scope_id) DO UPDATE SET {}device_id = "
          "excluded.device_id, project_id = excluded.project_id, fleet_id = excluded.fleet_id, "
          "superseded = excluded.superseded",
          insert_sql<InventoryRow>(), set);
    }();
    auto stmt = ZV_TRY(db_.prepare_cached(sql));
    return insert_row(stmt, r, r.tenant, r.superseded);
  };
  return with_context(run(), "upsert inventory row");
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
  row.tenant = tenant;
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
