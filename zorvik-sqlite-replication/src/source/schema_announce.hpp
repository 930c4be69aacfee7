#pragma once
// Whether a batch carries its table's column layout, and the message that
// tells the cloud about a layout. The first batch of each table in a run
// carries it; later ones only when the layout the cloud knows is another.

#include <string_view>

#include "common/error.hpp"
#include "source/context.hpp"
#include "sqlite_replication_engine/schema.hpp"
#include "wire/messages.hpp"

namespace zorvik::sqlite_replication {

// The active configuration as message identity.
wire::IdentityFields active_identity(const SqliteReplicationConfig& config);

// True on the first call for `table` in this run (or since the source's
// identity changed), afterwards when the stored known hash is not `hash`.
Result<bool> should_include_schema(RuntimeBindings& bindings, std::string_view table, std::string_view hash);

// A confirmed publish (30 s) of the layout on sync/schema/observe.
Status publish_schema_observe(RuntimeBindings& bindings,
                              const sqlite_replication_engine::SchemaFingerprint& fingerprint, std::string_view hash);

// The three steps a flush takes: decide, publish, then store the hash as
// known. True when the batch is to carry the layout; a failed publish stores
// nothing, so the next batch decides yes again.
Result<bool> announce_schema_if_needed(RuntimeBindings& bindings, std::string_view table,
                                       const sqlite_replication_engine::SchemaFingerprint& fingerprint,
                                       std::string_view hash);

}  // namespace zorvik::sqlite_replication
