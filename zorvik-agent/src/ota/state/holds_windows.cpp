// Holds of running deployments, the maintenance-window set and the retention settings.

#include <algorithm>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "ota/state/state_store.hpp"

namespace zorvik_agent::ota::state {

using namespace zorvik::sqlite;
using zorvik::Result;
using zorvik::Status;
using zorvik::with_context;

namespace {

Result<HoldStateRow> read_hold(const Statement& s) {
  ColumnReader c(s);
  HoldStateRow r;
  ZV_READ_COL(c, r, deployment_id);
  ZV_READ_COL(c, r, component_id);
  ZV_READ_COL(c, r, hold_name);
  ZV_READ_COL(c, r, step_id);
  ZV_READ_COL(c, r, started_at);
  ZV_READ_COL(c, r, timeout_hours);
  ZV_READ_COL(c, r, on_timeout);
  r.released = ZV_TRY(c.next<std::int32_t>()) != 0;
  ZV_READ_COL(c, r, ended_at);
  return r;
}

constexpr std::string_view kHoldColumns =
    "deployment_id, component_id, hold_name, step_id, started_at, timeout_hours, on_timeout, released, ended_at";

std::chrono::system_clock::time_point to_sys(zorvik::SystemTime t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
}

}  // namespace

Status OtaStateStore::upsert_hold_state(const HoldStateRow& r) {
  auto guard = lock();
  return with_context(
      exec_bound(db_,
                 "INSERT INTO ota_hold_state (deployment_id, component_id, hold_name, step_id, started_at, "
                 "timeout_hours, on_timeout, released, ended_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
                 "ON CONFLICT(deployment_id, hold_name) DO UPDATE SET component_id = excluded.component_id, "
                 "step_id = excluded.step_id, started_at = excluded.started_at, "
                 "timeout_hours = excluded.timeout_hours, on_timeout = excluded.on_timeout, "
                 "released = excluded.released, ended_at = excluded.ended_at",
                 r.deployment_id, r.component_id, r.hold_name, r.step_id, r.started_at, r.timeout_hours, r.on_timeout,
                 r.released, r.ended_at),
      "upsert hold state");
}

Result<std::optional<HoldStateRow>> OtaStateStore::get_hold_state(std::string_view deployment_id,
                                                                  std::string_view hold_name) {
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<HoldStateRow>> {
    auto stmt = ZV_TRY(prepare_bound(db_,
                                     std::string("SELECT ")
                                         .append(kHoldColumns)
                                         .append(" FROM ota_hold_state WHERE deployment_id = ?1 AND hold_name = ?2"),
                                     deployment_id, hold_name));
    return query_optional(stmt, read_hold);
  };
  return with_context(run(), "load hold state");
}

Result<std::vector<HoldStateRow>> OtaStateStore::list_hold_states(std::string_view deployment_id) {
  auto guard = lock();
  auto stmt = ZV_TRY(prepare_bound(
      db_, std::string("SELECT ").append(kHoldColumns).append(" FROM ota_hold_state WHERE deployment_id = ?1"),
      deployment_id));
  return query_all(stmt, read_hold);
}

Result<bool> OtaStateStore::apply_hold_release(std::string_view deployment_id, std::string_view hold_name) {
  std::string now = zorvik::rfc3339(zorvik::now());
  auto guard = lock();
  ZV_TRY(exec_bound(db_,
                    "UPDATE ota_hold_state SET released = 1, ended_at = ?3 "
                    "WHERE deployment_id = ?1 AND hold_name = ?2 AND released = 0",
                    deployment_id, hold_name, now));
  return db_.changes() > 0;
}

Status OtaStateStore::clear_hold_state(std::string_view deployment_id, std::string_view hold_name) {
  auto guard = lock();
  return exec_bound(db_, "DELETE FROM ota_hold_state WHERE deployment_id = ?1 AND hold_name = ?2", deployment_id,
                    hold_name);
}

Result<std::vector<HeldInterval>> OtaStateStore::list_held_exempt_ranges(std::string_view deployment_id) {
  auto now = to_sys(zorvik::now());
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  {
    auto guard = lock();
    auto stmt = ZV_TRY(prepare_bound(db_,
                                     "SELECT started_at, released, ended_at FROM ota_hold_state "
                                     "WHERE deployment_id = ?1 AND started_at IS NOT NULL",
                                     deployment_id));
    while (ZV_TRY(stmt.step())) {
      auto start = ZV_TRY(stmt.column<std::string>(0));
      auto end = ZV_TRY(stmt.column<std::optional<std::string>>(2));
      rows.emplace_back(std::move(start), std::move(end));
    }
  }
  std::vector<HeldInterval> out;
  for (const auto& [start_text, end_text] : rows) {
    auto start = zorvik::parse_rfc3339(start_text);
    if (!start) continue;
    auto end = now;
    if (end_text) {
      if (auto e = zorvik::parse_rfc3339(*end_text)) end = to_sys(*e);
    }
    if (end > to_sys(*start)) out.push_back({to_sys(*start), end});
  }
  return out;
}

Status OtaStateStore::replace_window_set(const WindowSet& set) {
  std::vector<std::string> days_json;
  days_json.reserve(set.windows.size());
  for (const auto& w : set.windows) {
    auto days = w.days_of_week;
    std::sort(days.begin(), days.end());
    days_json.push_back(zorvik::Json(days).dump());
  }
  // One transaction: a crash part-way must not leave the windows gone while
  // the stored revision claims the new set.
  return with_tx([&](Database& db) -> Status {
    ZV_TRY(db.exec("DELETE FROM ota_windows"));
    auto insert = ZV_TRY(db.prepare_cached(
        "INSERT INTO ota_windows (window_id, timezone, days_of_week_json, start_time, duration_minutes) "
        "VALUES (?1, ?2, ?3, ?4, ?5)"));
    for (std::size_t i = 0; i < set.windows.size(); ++i) {
      const auto& w = set.windows[i];
      ZV_TRY(insert.reset());
      ZV_TRY(insert.bind_all(w.window_id, w.timezone, days_json[i], w.start_time, w.duration_minutes));
      ZV_TRY(insert.run());
    }
    return exec_bound(db,
                      "INSERT INTO ota_windows_meta (id, windows_rev, computed_at) VALUES (1, ?1, ?2) "
                      "ON CONFLICT(id) DO UPDATE SET windows_rev = excluded.windows_rev, "
                      "computed_at = excluded.computed_at",
                      set.windows_rev, set.computed_at);
  });
}

Result<std::vector<MaintenanceWindowRow>> OtaStateStore::list_windows() {
  auto guard = lock();
  auto stmt = ZV_TRY(
      db_.prepare_cached("SELECT window_id, timezone, days_of_week_json, start_time, duration_minutes FROM ota_windows "
                         "ORDER BY window_id"));
  return query_all(stmt, [](const Statement& s) -> Result<MaintenanceWindowRow> {
    MaintenanceWindowRow w;
    w.window_id = ZV_TRY(s.column<std::string>(0));
    w.timezone = ZV_TRY(s.column<std::string>(1));
    auto json = ZV_TRY(s.column<std::string>(2));
    w.start_time = ZV_TRY(s.column<std::string>(3));
    w.duration_minutes = ZV_TRY(s.column<std::int32_t>(4));
    // Text that is not an array of 32-bit integers reads as no days.
    if (auto j = zorvik::parse_json_strict(json); j && j->is_array()) {
      std::vector<std::int32_t> days;
      bool ok = true;
      for (const auto& d : *j) {
        if (!d.is_number_integer() || d.get<std::int64_t>() < INT32_MIN || d.get<std::int64_t>() > INT32_MAX ||
            (d.is_number_unsigned() && d.get<std::uint64_t>() > INT32_MAX)) {
          ok = false;
          break;
        }
        days.push_back(static_cast<std::int32_t>(d.get<std::int64_t>()));
      }
      if (ok) w.days_of_week = std::move(days);
    }
    return w;
  });
}

Result<std::optional<WindowMeta>> OtaStateStore::load_window_meta() {
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<WindowMeta>> {
    auto stmt = ZV_TRY(db_.prepare_cached("SELECT windows_rev, computed_at FROM ota_windows_meta WHERE id = 1"));
    return query_optional(stmt, [](const Statement& s) -> Result<WindowMeta> {
      auto rev = ZV_TRY(s.column<std::string>(0));
      auto at = ZV_TRY(s.column<std::string>(1));
      return WindowMeta{std::move(rev), std::move(at)};
    });
  };
  return with_context(run(), "load ota windows meta");
}

Status OtaStateStore::replace_retention_set(const RetentionSetMeta& m) {
  auto guard = lock();
  return exec_bound(db_,
                    "INSERT INTO ota_retention_meta (id, retention_rev, computed_at, keep_per_provides) "
                    "VALUES (1, ?1, ?2, ?3) ON CONFLICT(id) DO UPDATE SET retention_rev = excluded.retention_rev, "
                    "computed_at = excluded.computed_at, keep_per_provides = excluded.keep_per_provides",
                    m.retention_rev, m.computed_at, m.keep_per_provides);
}

Result<std::optional<RetentionSetMeta>> OtaStateStore::load_retention_meta() {
  auto guard = lock();
  auto run = [&]() -> Result<std::optional<RetentionSetMeta>> {
    auto stmt = ZV_TRY(db_.prepare_cached(
        "SELECT retention_rev, computed_at, keep_per_provides FROM ota_retention_meta WHERE id = 1"));
    return query_optional(stmt, [](const Statement& s) -> Result<RetentionSetMeta> {
      ColumnReader c(s);
      RetentionSetMeta m;
      ZV_READ_COL(c, m, retention_rev);
      ZV_READ_COL(c, m, computed_at);
      ZV_READ_COL(c, m, keep_per_provides);
      return m;
    });
  };
  return with_context(run(), "load ota retention meta");
}

}  // namespace zorvik_agent::ota::state
