#include "module/managed.hpp"

#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/text.hpp"
#include "config/profile.hpp"
#include "managed_config/envelope.hpp"
#include "module/capture.hpp"
#include "module/drain.hpp"
#include "source/catalog.hpp"
#include "source/journal_quarantine.hpp"
#include "sqlite_replication_engine/db.hpp"

namespace zorvik::sqlite_replication {

namespace fs = std::filesystem;
using zorvik_core::managed_config::ConfigDetail;
using zorvik_core::managed_config::DetailState;

namespace {

constexpr std::string_view kTelemetryTable = "telemetry table \"";
constexpr std::string_view kRequiresTsColumn = "\" requires ts_column";
constexpr std::int64_t kQuarantinePage = 4096;

bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The tables a configuration captures: every entry not "ignore", in name order.
std::vector<std::string> selected_tables(const SqliteReplicationConfig& config) {
  std::vector<std::string> out;
  for (const auto& [table, strategy] : config.table_strategies)
    if (strategy.strategy != "ignore") out.push_back(table);
  return out;
}

std::set<std::string> source_keys(const SqliteReplicationConfig& config) {
  std::set<std::string> keys;
  if (!trim(config.source_db_path).empty()) keys.insert(physical_path_key(config.source_db_path));
  for (const auto& extra : config.extra_sources) keys.insert(physical_path_key(extra.source_db_path));
  return keys;
}

ConfigDetail detail(const RuntimeBindings& b, std::string table, DetailState state) {
  return ConfigDetail{b.config.source_alias, std::move(table), state, "", ""};
}

}  // namespace

CaptureErrorClass classify_capture_error(std::string_view text) {
  for (std::size_t at = text.find(kTelemetryTable); at != std::string_view::npos;
       at = text.find(kTelemetryTable, at + 1)) {
    const std::size_t name = at + kTelemetryTable.size();
    const std::size_t close = text.find('"', name);
    if (close == std::string_view::npos) break;
    if (text.substr(close, kRequiresTsColumn.size()) == kRequiresTsColumn)
      return {std::string(text.substr(name, close - name)), std::string(kTsColumnRequiredCode)};
  }
  return {};
}

const SqliteReplicationConfig* candidate_source_for_runtime(const SqliteReplicationConfig& candidate,
                                                            std::string_view running_path) {
  const std::string key = physical_path_key(std::string(running_path));
  if (!trim(candidate.source_db_path).empty() && physical_path_key(candidate.source_db_path) == key) return &candidate;
  for (const auto& extra : candidate.extra_sources)
    if (physical_path_key(extra.source_db_path) == key) return &extra;
  return nullptr;
}

std::vector<SqliteReplicationConfig> sources_dropped(const SqliteReplicationConfig& running,
                                                     const SqliteReplicationConfig& next) {
  const std::set<std::string> kept = source_keys(next);
  std::vector<SqliteReplicationConfig> dropped;
  auto consider = [&](const SqliteReplicationConfig& source) {
    if (kept.contains(physical_path_key(source.source_db_path))) return;
    SqliteReplicationConfig alone = source;
    alone.extra_sources.clear();
    alone.managed = running.managed;
    dropped.push_back(std::move(alone));
  };
  if (!trim(running.source_db_path).empty()) consider(running);
  for (const auto& extra : running.extra_sources) consider(extra);
  return dropped;
}

Status remove_capture_for_tables(sqlite::Database& rw, state::StateStore& store, const SqliteReplicationConfig& config,
                                 const std::vector<std::string>& tables) {
  std::vector<std::string> keys;
  for (const auto& table : tables) {
    keys.push_back(capture_scope_key(config, table));
    ZV_TRY(store.mark_capture_gap(keys.back()));
  }
  ZV_TRY(in_source_transaction(rw, [&]() -> Status {
    const bool has_state = ZV_TRY(table_exists(rw, "__zorvik_capture_state"));
    for (std::size_t i = 0; i < tables.size(); ++i) {
      ZV_TRY(sqlite_replication_engine::remove_row_triggers(rw, tables[i]));
      if (has_state) ZV_TRY(forget_capture_state(rw, keys[i]));
    }
    return {};
  }));
  for (const auto& key : keys) {
    ZV_TRY(store.delete_initial_snapshot_done(key));
    ZV_TRY(store.delete_telemetry_snapshot_done(key));
  }
  return {};
}

Status reconcile_orphaned_source(const SqliteReplicationConfig& config) {
  if (trim(config.source_db_path).empty() || !file_exists(config.source_db_path)) return {};
  if (trim(config.state_db_path).empty())
    return fail(fmt::format("sqlite-replication: source {} has no resolved state db path to reconcile against",
                            config.source_db_path));
  auto store = ZV_TRY(state::StateStore::open(config.state_db_path));
  auto rw = ZV_TRY(sqlite_replication_engine::open_source_rw_existing(config.source_db_path));
  return remove_capture_for_tables(rw, *store, config, ZV_TRY(list_user_tables(rw)));
}

Status quarantine_dropped_source_work(const SqliteReplicationConfig& config) {
  if (trim(config.source_db_path).empty() || !file_exists(config.source_db_path) || trim(config.state_db_path).empty())
    return {};
  auto store = ZV_TRY(state::StateStore::open(config.state_db_path));
  store->set_quarantine_bound(config.local_retention_bytes);
  for (const auto& table : ZV_TRY(store->pending_tables()))
    ZV_TRY(store->quarantine_table_work(table, kLegacyIncompatible));
  auto rw = ZV_TRY(sqlite_replication_engine::open_source_rw_existing(config.source_db_path));
  if (!ZV_TRY(table_exists(rw, "__zorvik_journal"))) return {};
  for (const auto& table : ZV_TRY(list_user_tables(rw))) {
    for (;;) {
      auto entries = ZV_TRY(sqlite_replication_engine::read_journal_batch(rw, table, 0, kQuarantinePage));
      if (entries.empty()) break;
      ZV_TRY(quarantine_journal_entries(*store, rw, table, entries, kLegacyIncompatible));
    }
  }
  return {};
}

Status reconcile_orphaned_capture(const zorvik_core::Profile* previous,
                                  const zorvik_core::managed_config::ConfigProvenance& previous_provenance,
                                  const zorvik_core::Profile* current,
                                  const zorvik_core::managed_config::ConfigProvenance& current_provenance,
                                  const fs::path& data_dir) {
  if (!previous) return {};
  const SqliteReplicationConfig before = ZV_TRY(managed_config_from_profile(*previous, previous_provenance, data_dir));
  SqliteReplicationConfig after;
  if (current) after = ZV_TRY(managed_config_from_profile(*current, current_provenance, data_dir));
  std::optional<Error> first;
  for (const auto& source : sources_dropped(before, after)) {
    if (auto st = reconcile_orphaned_source(source); !st && !first) first = std::move(st.error());
  }
  if (first) return fail(std::move(*first));
  return {};
}

Result<std::vector<ConfigDetail>> current_config_details(RuntimeBindings& b) {
  std::vector<ConfigDetail> out;
  const std::vector<std::string> tables = selected_tables(b.config);
  if (auto fatal = b.current_fatal_error()) {
    auto cls = classify_capture_error(*fatal);
    out.push_back(ConfigDetail{b.config.source_alias, cls.table, DetailState::failed, *fatal, cls.code});
    return out;
  }
  if (!file_exists(b.source_path)) {
    for (const auto& t : tables) out.push_back(detail(b, t, DetailState::waiting_for_source));
    if (tables.empty()) out.push_back(detail(b, "", DetailState::waiting_for_source));
    return out;
  }
  if (tables.empty()) {
    out.push_back(detail(b, "", DetailState::ready));
    return out;
  }
  auto ro = ZV_TRY(sqlite_replication_engine::open_source_ro(b.source_path));
  const auto listed = ZV_TRY(list_user_tables(ro));
  const std::set<std::string> present(listed.begin(), listed.end());
  const bool journal = ZV_TRY(table_exists(ro, "__zorvik_journal"));
  const auto left_out = b.left_out_tables();
  for (const auto& table : tables) {
    if (!present.contains(table)) {
      out.push_back(detail(b, table, DetailState::waiting_for_table));
      continue;
    }
    if (auto it = left_out.find(table); it != left_out.end()) {
      out.push_back(ConfigDetail{b.config.source_alias, table, DetailState::failed, it->second,
                                 std::string(kTableNotCapturableCode)});
      continue;
    }
    const std::string key = capture_scope_key(b.config, table);
    const bool done = b.config.strategy_for(table).strategy == "telemetry"
                          ? ZV_TRY(b.state->is_telemetry_snapshot_done(key))
                          : ZV_TRY(b.state->is_initial_snapshot_done(key));
    const std::int64_t rows = journal ? ZV_TRY(journal_stats(ro, table)).row_count : 0;
    const auto meta = ZV_TRY(b.state->journal_meta(table));
    const bool ready = done && (meta.last_published_commit_seq != 0 || rows == 0);
    out.push_back(detail(b, table, ready ? DetailState::ready : DetailState::snapshotting));
  }
  return out;
}

}  // namespace zorvik::sqlite_replication
