#include "source/schema_announce.hpp"

#include <chrono>
#include <set>
#include <string>

#include "source/delivery.hpp"
#include "transport/transport.hpp"
#include "values/names.hpp"

namespace zorvik::sqlite_replication {

wire::IdentityFields active_identity(const SqliteReplicationConfig& c) {
  return {c.source_alias, c.config_generation, c.config_policy_id, c.config_policy_revision};
}

Result<bool> should_include_schema(RuntimeBindings& bindings, std::string_view table, std::string_view hash) {
  const std::string known = ZV_TRY(bindings.state->known_schema_hash(table));
  return bindings.schema_sent.with([&](std::set<std::string>& sent) {
    if (sent.contains(std::string(table))) return known != hash;
    sent.emplace(table);
    return true;
  });
}

Status publish_schema_observe(RuntimeBindings& bindings,
                              const sqlite_replication_engine::SchemaFingerprint& fingerprint, std::string_view hash) {
  wire::SchemaObserve m;
  m.identity = active_identity(bindings.config);
  m.source_table = fingerprint.table_name;
  m.schema_hash = std::string(hash);
  m.schema_columns = fingerprint;
  m.observed_at = rfc3339_now();
  const std::string payload = ZV_TRY(wire::encode_schema_observe(m));
  return publish_with_confirmation(bindings, wire::topic_for(bindings.root_topic, wire::Topic::schema_observe),
                                   payload);
}

Result<bool> announce_schema_if_needed(RuntimeBindings& bindings, std::string_view table,
                                       const sqlite_replication_engine::SchemaFingerprint& fingerprint,
                                       std::string_view hash) {
  if (!ZV_TRY(should_include_schema(bindings, table, hash))) return false;
  ZV_TRY(publish_schema_observe(bindings, fingerprint, hash));
  ZV_TRY(bindings.state->set_known_schema_hash(table, hash));
  return true;
}

}  // namespace zorvik::sqlite_replication
