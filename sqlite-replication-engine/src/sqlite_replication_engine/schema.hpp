#pragma once
// The shape of a source table and its hash: the hash goes into every journal
// row, the shape travels with batches so the receiver can read their rows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/sqlite.hpp"

namespace zorvik::sqlite_replication_engine {

// One column as PRAGMA table_info reports it.
struct TableColumn {
  std::string name;
  std::string decl_type;  // as written in the table definition, possibly empty
  std::int64_t pk = 0;    // 1-based position in the primary key, 0 when not part of it
  bool not_null = false;
};

struct SchemaColumn {
  std::string name;
  std::string decl_type_affinity;  // "INTEGER", "TEXT", "BLOB", "REAL" or "NUMERIC"
  std::int64_t pk_ordinal = 0;
  bool not_null = false;

  friend bool operator==(const SchemaColumn&, const SchemaColumn&) = default;
};

struct SchemaFingerprint {
  std::string table_name;
  std::string timestamp_column;       // trimmed; empty for row capture
  std::vector<SchemaColumn> columns;  // table order

  static SchemaFingerprint from_table(std::string_view table, std::string_view timestamp_column,
                                      const std::vector<TableColumn>& columns);

  // Compact JSON in table order: {"table_name":..,["timestamp_column":..,]"columns":[{"name":..,
  // "decl_type_affinity":..,"pk_ordinal":..,"not_null":..},..]}.
  std::string to_json() const;

  friend bool operator==(const SchemaFingerprint&, const SchemaFingerprint&) = default;
};

// The columns of `table` in table order. A table that does not exist (or
// shows no columns) fails with `table "T" does not exist or has no columns`.
Result<std::vector<TableColumn>> read_table_columns(sqlite::Database& db, std::string_view table);

// SQLite's affinity rule for a declared type.
std::string normalize_decl_type_affinity(std::string_view decl_type);

// The hashed text: columns sorted by name, keys in alphabetical order.
std::string canonical_schema_text(const SchemaFingerprint& fingerprint);
// SHA-256 of the canonical text, 64 lower-case hex digits.
std::string compute_schema_hash(const SchemaFingerprint& fingerprint);

}  // namespace zorvik::sqlite_replication_engine
