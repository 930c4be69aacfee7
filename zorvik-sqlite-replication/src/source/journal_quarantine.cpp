#include "source/journal_quarantine.hpp"

#include "common/json.hpp"

namespace zorvik::sqlite_replication {

std::string quarantined_journal_entry_json(const sqlite_replication_engine::JournalEntry& e) {
  // Json keeps members in key order.
  Json j = Json::object();
  j["commit_seq"] = e.commit_seq;
  j["config_generation"] = e.config_generation;
  j["config_policy_id"] = e.config_policy_id;
  j["config_policy_revision"] = e.config_policy_revision;
  j["op"] = e.op;
  j["pk_json"] = e.pk_json;
  j["row_json"] = e.row_json ? Json(*e.row_json) : Json(nullptr);
  j["schema_hash"] = e.schema_hash;
  j["source_alias"] = e.source_alias;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Status quarantine_journal_copies(state::StateStore& store, std::string_view table,
                                 const std::vector<sqlite_replication_engine::JournalEntry>& entries,
                                 std::string_view reason) {
  std::vector<std::string> payloads;
  payloads.reserve(entries.size());
  for (const auto& e : entries) payloads.push_back(quarantined_journal_entry_json(e));
  return store.quarantine_batch("journal", table, payloads, reason);
}

Status quarantine_journal_entries(state::StateStore& store, sqlite::Database& db, std::string_view table,
                                  const std::vector<sqlite_replication_engine::JournalEntry>& entries,
                                  std::string_view reason) {
  if (entries.empty()) return {};
  ZV_TRY(quarantine_journal_copies(store, table, entries, reason));
  ZV_TRY(sqlite_replication_engine::prune_journal(db, table, entries.back().commit_seq));
  return {};
}

Status quarantine_journal_entries(RuntimeBindings& bindings, sqlite::Database& db, std::string_view table,
                                  const std::vector<sqlite_replication_engine::JournalEntry>& entries) {
  return quarantine_journal_entries(*bindings.state, db, table, entries, kJournalSelectionUnavailable);
}

}  // namespace zorvik::sqlite_replication
