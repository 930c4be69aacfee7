#include "sqlite_replication_engine/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "common/digest.hpp"
#include "common/json_string.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"

namespace zorvik::sqlite_replication_engine {

using sqlite::quote_ident;

namespace {

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

Result<std::vector<TableColumn>> read_table_columns(sqlite::Database& db, std::string_view table) {
  auto stmt = ZV_TRY(db.prepare("PRAGMA table_info(" + quote_ident(table) + ")"));
  std::vector<TableColumn> out;
  while (ZV_TRY(stmt.step())) {
    TableColumn c;
    c.name = ZV_TRY(stmt.column<std::string>(1));
    c.decl_type = ZV_TRY(stmt.column<std::optional<std::string>>(2)).value_or("");
    c.not_null = ZV_TRY(stmt.column<std::int64_t>(3)) != 0;
    c.pk = ZV_TRY(stmt.column<std::int64_t>(5));
    out.push_back(std::move(c));
  }
  if (out.empty()) return fail(fmt::format("table {} does not exist or has no columns", quoted(table)));
  return out;
}

std::string normalize_decl_type_affinity(std::string_view decl_type) {
  std::string t(trim_blanks(decl_type));
  if (t.empty()) return "BLOB";
  for (char& c : t) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto has = [&](std::string_view part) { return t.find(part) != std::string::npos; };
  if (has("INT")) return "INTEGER";
  if (has("CHAR") || has("CLOB") || has("TEXT")) return "TEXT";
  if (has("BLOB")) return "BLOB";
  if (has("REAL") || has("FLOA") || has("DOUB")) return "REAL";
  return "NUMERIC";
}

SchemaFingerprint SchemaFingerprint::from_table(std::string_view table, std::string_view timestamp_column,
                                                const std::vector<TableColumn>& columns) {
  SchemaFingerprint fp;
  fp.table_name = std::string(table);
  fp.timestamp_column = std::string(trim_blanks(timestamp_column));
  fp.columns.reserve(columns.size());
  for (const auto& c : columns) {
    fp.columns.push_back({c.name, normalize_decl_type_affinity(c.decl_type), c.pk, c.not_null});
  }
  return fp;
}

std::string SchemaFingerprint::to_json() const {
  std::string out = "{\"table_name\":";
  append_json_string(out, table_name);
  std::string_view ts = trim_blanks(timestamp_column);
  if (!ts.empty()) {
    out += ",\"timestamp_column\":";
    append_json_string(out, ts);
  }
  out += ",\"columns\":[";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    if (i) out += ',';
    out += "{\"name\":";
    append_json_string(out, c.name);
    out += ",\"decl_type_affinity\":";
    append_json_string(out, c.decl_type_affinity);
    out += fmt::format(",\"pk_ordinal\":{},\"not_null\":{}}}", c.pk_ordinal, c.not_null);
  }
  out += "]}";
  return out;
}

std::string canonical_schema_text(const SchemaFingerprint& fp) {
  std::vector<SchemaColumn> sorted = fp.columns;
  // std::string compares bytes as unsigned char, so UTF-8 sorts by code point.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::string out = "{\"columns\":[";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& c = sorted[i];
    if (i) out += ',';
    out += "{\"decl_type_affinity\":";
    append_json_string(out, c.decl_type_affinity);
    out += ",\"name\":";
    append_json_string(out, c.name);
    out += fmt::format(",\"not_null\":{},\"pk_ordinal\":{}}}", c.not_null, c.pk_ordinal);
  }
  out += "],\"table_name\":";
  append_json_string(out, fp.table_name);
  std::string_view ts = trim_blanks(fp.timestamp_column);
  if (!ts.empty()) {
    out += ",\"timestamp_column\":";
    append_json_string(out, ts);
  }
  out += '}';
  return out;
}

std::string compute_schema_hash(const SchemaFingerprint& fingerprint) {
  return sha256_hex(canonical_schema_text(fingerprint));
}

}  // namespace zorvik::sqlite_replication_engine
