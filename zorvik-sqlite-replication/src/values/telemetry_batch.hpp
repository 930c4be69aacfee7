#pragma once
// The one text form of telemetry timestamps and cursors, and the packing of
// leading telemetry rows into one batch under the payload limit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "sqlite_replication_engine/schema.hpp"
#include "wire/messages.hpp"

namespace zorvik::sqlite_replication {

// RFC 3339 keeps its offset ("Z" for zero); "YYYY-MM-DD[ T]HH:MM:SS[.f]" is
// read as UTC; a decimal number is Unix seconds (years -9999 to 9999). The
// fraction is written only when not zero, without trailing zeros. Blank text
// fails with "empty timestamp", anything else with "unsupported timestamp "
// and the quoted text.
Result<std::string> normalize_timestamp(std::string_view text);

// A JSON string's text; any other value's compact JSON ("null", "12.5").
std::string sqlite_json_value_to_string(const Json& value);

struct FittedTelemetryBatch {
  wire::TelemetryBatch batch;
  std::string payload;
  std::size_t row_count = 0;
};

// The batch of the largest leading run of `rows` whose payload is at most
// `max_payload_bytes` (0: no limit), found by halving. Every candidate has a
// batch id of its own. A first row that alone is too large fails naming the
// table, its payload length, the limit and the candidate's batch id.
Result<FittedTelemetryBatch> fit_telemetry_batch(
    std::string_view table, std::string_view schema_hash,
    const std::optional<sqlite_replication_engine::SchemaFingerprint>& fingerprint, std::int64_t batch_seq,
    const std::vector<wire::TelemetryRow>& rows, std::uint64_t max_payload_bytes, const wire::IdentityFields& identity);

}  // namespace zorvik::sqlite_replication
