#include "flush/rows.hpp"

#include <set>
#include <utility>

#include "runtime/event_bus.hpp"
#include "secondary/uploads.hpp"
#include "source/catalog.hpp"
#include "source/delivery.hpp"
#include "source/journal_quarantine.hpp"
#include "source/schema_announce.hpp"
#include "source/seeding.hpp"
#include "values/names.hpp"

namespace zorvik::sqlite_replication::flush {

namespace {

// The table names whose delivered operations are announced on the event bus.
bool announces_config_updates(std::string_view table) {
  return table == "ocpp_bridges" || table == "flags";
}

Json event_value(const wire::RowOp& op) {
  try {
    return Json::parse(wire::row_op_to_json(op).dump());
  } catch (const std::exception&) {
    return Json(nullptr);
  }
}

}  // namespace

wire::IdentityFields trigger_provenance(const SqliteReplicationConfig& config) {
  if (!config.managed) return {};
  return {config.source_alias, config.config_generation, config.config_policy_id, config.config_policy_revision};
}

wire::IdentityFields entry_provenance(const sqlite_replication_engine::JournalEntry& e) {
  return {e.source_alias, static_cast<std::uint64_t>(e.config_generation), e.config_policy_id,
          static_cast<std::uint64_t>(e.config_policy_revision)};
}

Result<std::optional<TableStrategy>> issued_strategy(RuntimeBindings& bindings, std::string_view table,
                                                     const sqlite_replication_engine::JournalEntry& entry) {
  const state::SelectionKey key{entry.source_alias, entry.config_generation, entry.config_policy_id,
                                entry.config_policy_revision, table};
  auto stored = ZV_TRY(bindings.state->capture_selection(key));
  if (stored) {
    auto parsed = parse_table_strategy(*stored);
    if (!parsed) return fail(std::move(parsed.error()).context("decode issued table selection"));
    return std::optional<TableStrategy>(std::move(*parsed));
  }
  if (entry_provenance(entry) == trigger_provenance(bindings.config))
    return std::optional<TableStrategy>(bindings.config.strategy_for(table));
  return std::optional<TableStrategy>();
}

Result<std::vector<wire::RowOp>> build_row_ops(const std::vector<sqlite_replication_engine::JournalEntry>& entries,
                                               const std::vector<std::string>& selected, std::size_t* readable) {
  const std::set<std::string> keep(selected.begin(), selected.end());
  std::vector<wire::RowOp> ops;
  ops.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    wire::RowOp op;
    op.commit_seq = e.commit_seq;
    op.op = e.op;
    auto unreadable = [&](Error error) -> Result<std::vector<wire::RowOp>> {
      if (!readable) return fail(std::move(error));
      *readable = i;
      return std::move(ops);
    };
    auto pk = parse_json_strict(e.pk_json);
    if (!pk) return unreadable(std::move(pk.error()));
    op.pk = std::move(*pk);
    if (!op.pk.is_object())
      return unreadable(Error("journal pk_json of commit " + std::to_string(e.commit_seq) + " is not an object"));
    if (e.row_json) {
      auto row = parse_json_strict(*e.row_json);
      if (!row) return unreadable(std::move(row.error()));
      op.row = std::move(*row);
      if (!op.row.is_object())
        return unreadable(Error("journal row_json of commit " + std::to_string(e.commit_seq) + " is not an object"));
    }
    if (!keep.empty()) {
      for (auto it = op.row.begin(); it != op.row.end();) {
        if (keep.contains(it.key()))
          ++it;
        else
          it = op.row.erase(it);
      }
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

Result<std::string> canonical_pk_signature(const Json& pk) {
  if (!pk.is_object()) return fail("primary key is not a JSON object");
  std::string out;
  // Json keeps object members in byte order of their keys.
  for (const auto& [key, value] : pk.items()) {
    if (!out.empty()) out += '|';
    out += key;
    out += '=';
    try {
      out += value.dump();
    } catch (const std::exception& e) {
      return fail(std::string("serialise primary key value: ") + e.what());
    }
  }
  return out;
}

Status load_cloud_versions(state::StateStore& store, std::string_view table, std::vector<wire::RowOp>& ops) {
  for (auto& op : ops) {
    if (!op.pk.is_object() || op.pk.empty()) continue;
    const std::string signature = ZV_TRY(canonical_pk_signature(op.pk));
    if (auto v = ZV_TRY(store.get_cloud_version(table, signature))) op.lkcv = *v;
  }
  return {};
}

namespace {

// One batch of the table; true when a row that cannot be sent was put into
// the quarantine instead, so that the next batch is due at once.
Result<bool> flush_rows_once(RuntimeBindings& bindings, sqlite::Database& rw, sqlite::Database& ro,
                             std::string_view table) {
  auto& store = *bindings.state;
  if (ZV_TRY(store.is_paused(table))) return false;
  if (ZV_TRY(secondary::retry_pending_request(bindings, table))) return false;
  // One batch in flight: a saved intent is delivered before anything new is read.
  if (auto intent = ZV_TRY(store.outgoing_intent(table))) {
    ZV_TRY(deliver_outgoing_intent(bindings, &rw, *intent));
    return false;
  }

  const auto meta = ZV_TRY(store.journal_meta(table));
  const std::int64_t after = ZV_TRY(reconcile_publish_cursor(bindings, rw, table, meta.last_published_commit_seq));
  auto entries = ZV_TRY(sqlite_replication_engine::read_journal_batch(rw, table, after, kRowBatchLimit));
  if (entries.empty()) return false;

  // A batch never mixes configurations.
  const wire::IdentityFields provenance = entry_provenance(entries.front());
  std::size_t run = 1;
  while (run < entries.size() && entry_provenance(entries[run]) == provenance) ++run;
  entries.resize(run);
  const std::string first_schema_hash = entries.front().schema_hash;
  const std::int64_t first_generation = entries.front().config_generation;

  const auto fp = ZV_TRY(fingerprint_table(ro, table, ""));
  const auto strategy = ZV_TRY(issued_strategy(bindings, table, entries.front()));
  if (!strategy) {
    ZV_TRY(quarantine_journal_entries(bindings, rw, table, entries));
    return false;
  }
  std::size_t readable = entries.size();
  auto ops = ZV_TRY(build_row_ops(entries, strategy->include_columns, &readable));
  // A row that cannot be sent waits in the quarantine, not in front of the
  // table's later rows; the batch ends before such a row.
  if (readable == 0) {
    ZV_TRY(quarantine_journal_entries(store, rw, table, {entries.front()}, kJournalEntryUnreadable));
    return true;
  }
  ZV_TRY(load_cloud_versions(store, table, ops));

  bool include_schema = false;
  if (static_cast<std::uint64_t>(first_generation) == trigger_provenance(bindings.config).config_generation) {
    include_schema = ZV_TRY(announce_schema_if_needed(bindings, table, fp.fingerprint, fp.schema_hash));
    // The triggers then journal the column list just announced.
    if (include_schema && !bindings.is_frozen()) ZV_TRY(install_rows_for_runtime(bindings, rw, table));
  }

  wire::RowsBatch batch;
  batch.batch_id = new_uuid_v7();
  batch.journal_epoch = ZV_TRY(journal_epoch_for_table(store, table));
  batch.identity = provenance;
  batch.source_table = std::string(table);
  batch.schema_hash = first_schema_hash;
  if (include_schema) batch.schema_columns = fp.fingerprint;
  batch.first_commit_seq = ops.front().commit_seq;
  batch.last_commit_seq = ops.back().commit_seq;
  batch.rows = std::move(ops);
  std::string payload = ZV_TRY(wire::encode_rows_batch(batch));

  if (bindings.max_payload_bytes != 0 && payload.size() > bindings.max_payload_bytes) {
    ZV_TRY(secondary::start_payload_spill(bindings, table, batch.rows, batch.journal_epoch, first_schema_hash,
                                          *strategy, provenance));
    return false;
  }

  state::OutgoingIntent intent;
  intent.source_table = std::string(table);
  intent.intent_kind = "rows";
  intent.topic = wire::topic_for(bindings.root_topic, wire::Topic::rows_batch);
  intent.payload = std::move(payload);
  intent.last_commit_seq = batch.last_commit_seq;
  intent.journal_epoch = batch.journal_epoch;
  intent.schema_hash = first_schema_hash;
  ZV_TRY(store.save_outgoing_intent(intent));
  const bool delivered = ZV_TRY(deliver_or_quarantine_intent(bindings, &rw, intent));

  if (delivered && announces_config_updates(table)) {
    for (const auto& op : batch.rows) bindings.events.publish(kConfigUpdatedEvent, event_value(op));
  }
  return false;
}

}  // namespace

Status flush_rows(RuntimeBindings& bindings, sqlite::Database& rw, sqlite::Database& ro, std::string_view table) {
  while (ZV_TRY(flush_rows_once(bindings, rw, ro, table))) {
  }
  return {};
}

}  // namespace zorvik::sqlite_replication::flush
