#include "source/delivery.hpp"

#include <set>
#include <string>

#include "common/json.hpp"
#include "source/identity.hpp"
#include "sqlite_replication_engine/db.hpp"
#include "sqlite_replication_engine/schema.hpp"
#include "transport/transport.hpp"

namespace zorvik::sqlite_replication {

namespace {

Status quarantine_intent(RuntimeBindings& bindings, std::string_view table) {
  return bindings.state->quarantine_outgoing_intent(table, kSelectionChanged);
}

}  // namespace

Status publish_with_confirmation(RuntimeBindings& bindings, std::string_view topic, std::string_view payload) {
  if (!bindings.transport) return fail("transport not connected");
  return bindings.transport->publish_confirmed(topic, payload, kPublishTimeout);
}

Result<bool> deliver_or_quarantine_intent(RuntimeBindings& bindings, sqlite::Database* rw,
                                          const state::OutgoingIntent& intent) {
  const std::string& table = intent.source_table;
  if (bindings.config.managed) {
    if (bindings.config.strategy_for(table).strategy == "ignore" ||
        !ZV_TRY(payload_is_compatible(bindings, table, intent.intent_kind, intent.payload))) {
      ZV_TRY(quarantine_intent(bindings, table));
      return false;
    }
  }
  if (ZV_TRY(bindings.state->is_paused(table))) {
    ZV_TRY(bindings.state->enqueue_buffer(table, intent.topic, intent.payload, bindings.config.local_retention_bytes));
  } else {
    ZV_TRY(publish_with_confirmation(bindings, intent.topic, intent.payload));
  }
  if (rw) ZV_TRY(validate_runtime_source(bindings, *rw));
  // The position is stored before the prune: a failure between the two
  // leaves rows at or below it, which the next delivered batch's prune (or a
  // new journal epoch) takes care of.
  ZV_TRY(bindings.state->complete_outgoing_intent(intent));
  if (intent.last_commit_seq >= 1) {
    if (!rw) return fail("journal intent missing writable source connection");
    ZV_TRY(sqlite_replication_engine::prune_journal(*rw, table, intent.last_commit_seq));
  }
  return true;
}

Status deliver_outgoing_intent(RuntimeBindings& bindings, sqlite::Database* rw, const state::OutgoingIntent& intent) {
  ZV_TRY(deliver_or_quarantine_intent(bindings, rw, intent));
  return {};
}

Result<bool> payload_is_compatible(RuntimeBindings& bindings, std::string_view table, std::string_view kind,
                                   std::string_view payload) {
  const TableStrategy strategy = bindings.config.strategy_for(table);
  if (strategy.strategy == "ignore") return false;
  const Json batch = ZV_TRY(parse_json_strict(payload));
  if (json_text_member(batch, "source_alias") != bindings.config.source_alias) return false;
  if (json_text_member(batch, "source_table") != std::string(table)) return false;
  if (strategy.include_columns.empty()) return true;
  std::set<std::string> allowed(strategy.include_columns.begin(), strategy.include_columns.end());
  if (kind == "rows") {
    auto ro = ZV_TRY(sqlite_replication_engine::open_source_ro(bindings.source_path));
    for (const auto& c : ZV_TRY(sqlite_replication_engine::read_table_columns(ro, table)))
      if (c.pk >= 1) allowed.insert(c.name);
  }
  const Json* rows = json_member(batch, "rows");
  if (!rows || !rows->is_array()) return fail("outgoing replication intent missing rows");
  const char* member = kind == "telemetry" ? "fields" : "row";
  for (const auto& r : *rows) {
    const Json* values = json_member(r, member);
    if (!values || !values->is_object()) continue;
    for (const auto& [key, value] : values->items())
      if (!allowed.contains(key)) return false;
  }
  return true;
}

Status drain_buffer(RuntimeBindings& bindings, std::string_view table) {
  for (;;) {
    auto items = ZV_TRY(bindings.state->peek_buffer(table, kDrainPage));
    if (items.empty()) return {};
    for (const auto& [id, item] : items) {
      if (bindings.config.managed) {
        const Json batch = ZV_TRY(parse_json_strict(item.payload));
        const bool telemetry = json_text_member(batch, "capture_strategy") == "sqlite_telemetry_batch_v1";
        if (!ZV_TRY(payload_is_compatible(bindings, table, telemetry ? "telemetry" : "rows", item.payload))) {
          ZV_TRY(bindings.state->quarantine_buffer_item(id, kSelectionChanged));
          continue;
        }
      }
      ZV_TRY(publish_with_confirmation(bindings, item.topic, item.payload));
      ZV_TRY(bindings.state->remove_buffer_item(id));
    }
  }
}

}  // namespace zorvik::sqlite_replication
