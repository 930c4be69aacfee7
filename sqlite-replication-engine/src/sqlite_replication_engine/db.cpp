#include "sqlite_replication_engine/db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "common/json_string.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"

namespace zorvik::sqlite_replication_engine {

using sqlite::quote_ident;
using sqlite::quote_literal;

std::string capture_trigger_name(std::string_view table, std::string_view suffix) {
  return fmt::format("__zorvik_{}_{}", table, suffix);
}

namespace {

constexpr std::string_view kObservedAt = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";
constexpr std::string_view kJournalColumns =
    "table_name, op, pk_json, row_json, schema_hash, observed_at, commit_seq, source_alias, config_generation, "
    "config_policy_id, config_policy_revision";
// SQLite refuses a function call with more than 127 arguments, so one
// json_object() call holds at most 63 name/value pairs.
constexpr std::size_t kMaxJsonObjectPairs = 63;

Result<sqlite::Database> open_source(const std::filesystem::path& path, sqlite::OpenOptions options,
                                     std::string_view context, bool read_write) {
  // The path comes from configuration: a symbolic link in its place is refused.
  options.no_follow = true;
  auto db = sqlite::Database::open(path, options);
  if (!db) return fail(std::move(db.error()).context(fmt::format("{}{}", context, path.string())));
  if (read_write) ZV_TRY(configure_rw(*db));
  return db;
}

// A column value as it goes into JSON. A BLOB, which json_object() refuses,
// becomes {"$blob":"<hex>"}. A REAL is written with 17 significant digits,
// enough to read back the same double (json_object() writes 15 and loses
// the rest), and an infinite one, which json_object() writes as Inf (not
// JSON), becomes null. TEXT is always a JSON string: a value the application
// wrote through json() carries SQLite's JSON subtype into the trigger, which
// json_object() would embed as JSON; the concatenation drops the subtype.
// Every other value goes as it is.
std::string json_value_expr(std::string_view prefix, const TableColumn& c) {
  std::string ref = fmt::format("{}.{}", prefix, quote_ident(c.name));
  return fmt::format(
      "CASE typeof({0}) WHEN 'blob' THEN json_object('$blob', lower(hex({0}))) "
      "WHEN 'real' THEN CASE WHEN abs({0}) < 9e999 THEN json(printf('%!.17g', {0})) END "
      "WHEN 'text' THEN {0} || '' ELSE {0} END",
      ref);
}

// `terms` joined with "||" as a balanced tree, so that the expression's depth
// grows with the logarithm of their number and stays far below SQLite's limit
// of 1000 even for a table of 2000 columns.
std::string concat_balanced(const std::vector<std::string>& terms, std::size_t begin, std::size_t end) {
  if (end - begin == 1) return terms[begin];
  const std::size_t mid = begin + (end - begin) / 2;
  return fmt::format("({} || {})", concat_balanced(terms, begin, mid), concat_balanced(terms, mid, end));
}

// The values baked into a trigger's journal inserts.
struct Baked {
  std::string seq_table;
  std::string journal;
  std::string table;  // literal
  std::string hash;   // literal
  std::string alias;  // literal
  std::uint64_t generation = 0;
  std::string policy_id;  // literal
  std::uint64_t revision = 0;
};

std::string seq_insert(const Baked& b) {
  return fmt::format("INSERT INTO {}(commit_seq) VALUES(NULL);", b.seq_table);
}

std::string journal_values(const Baked& b, std::string_view op, std::string_view pk, std::string_view row) {
  return fmt::format("{}, {}, {}, {}, {}, {}, last_insert_rowid(), {}, {}, {}, {}", b.table, op, pk, row, b.hash,
                     kObservedAt, b.alias, b.generation, b.policy_id, b.revision);
}

std::string journal_insert(const Baked& b, std::string_view op, std::string_view pk, std::string_view row) {
  return fmt::format("INSERT INTO {}({}) VALUES({});", b.journal, kJournalColumns, journal_values(b, op, pk, row));
}

std::string trigger(std::string_view name, std::string_view event, std::string_view table, std::string_view body) {
  return fmt::format("CREATE TRIGGER {} {} ON {} BEGIN {} END;", name, event, table, body);
}

std::string trigger_name(std::string_view table, std::string_view suffix) {
  return quote_ident(capture_trigger_name(table, suffix));
}

struct Capture {
  std::vector<TableColumn> columns;
  std::string hash;
};

Result<Capture> read_capture(sqlite::Database& db, std::string_view table) {
  Capture c;
  c.columns = ZV_TRY(read_table_columns(db, table));
  c.hash = compute_schema_hash(SchemaFingerprint::from_table(table, "", c.columns));
  return c;
}

Baked bake(std::string_view table, const std::string& hash, std::string_view alias, std::uint64_t generation,
           std::string_view policy_id, std::uint64_t revision, bool quoted_journal) {
  Baked b;
  b.seq_table = quoted_journal ? quote_ident("__zorvik_journal_seq") : "__zorvik_journal_seq";
  b.journal = quoted_journal ? quote_ident("__zorvik_journal") : "__zorvik_journal";
  b.table = quote_literal(table);
  b.hash = quote_literal(hash);
  b.alias = quote_literal(alias);
  b.generation = generation;
  b.policy_id = quote_literal(policy_id);
  b.revision = revision;
  return b;
}

// A write transaction for a trigger replacement, unless the caller has one
// open. Taken up front: a savepoint alone starts a deferred transaction
// whose first read pins a snapshot, and once the application commits after
// that read the upgrade to writing fails at once, busy timeout or not.
Result<std::optional<sqlite::Transaction>> begin_write(sqlite::Database& db) {
  std::optional<sqlite::Transaction> tx;
  if (!db.in_transaction()) tx.emplace(ZV_TRY(sqlite::Transaction::begin(db, sqlite::TxKind::immediate)));
  return tx;
}

// Runs `sql` inside the savepoint `name`: on any failure the savepoint is
// rolled back to and released, so the previous triggers stay and the
// connection is left in no transaction it did not have before.
Status replace_as_one_unit(sqlite::Database& db, std::string_view name, const std::string& sql,
                           std::optional<sqlite::Transaction>& tx) {
  {
    auto sp = ZV_TRY(sqlite::Savepoint::begin(db, name));
    ZV_TRY(db.exec(sql));
    ZV_TRY(sp.release());
  }
  if (tx) ZV_TRY(tx->commit());
  return {};
}

Result<std::string> read_utf8(const sqlite::Statement& stmt, int index) {
  auto text = ZV_TRY(stmt.column<std::string>(index));
  if (!is_valid_utf8(text)) return fail(fmt::format("invalid UTF-8 in column {}", stmt.column_name(index)));
  return text;
}

// The key and row objects hold the application's text as json_object()
// copied it, malformed bytes and all; they are read as every value the
// module reads is, each malformed sequence becoming U+FFFD. A malformed
// sequence never takes in an ASCII byte, so the JSON around it is intact.
Result<std::string> read_lossy_utf8(const sqlite::Statement& stmt, int index) {
  return lossy_utf8(ZV_TRY(stmt.column<std::string_view>(index)));
}

}  // namespace

Status configure_rw(sqlite::Database& db) {
  ZV_TRY(db.exec("PRAGMA busy_timeout = 5000"));
  auto mode = ZV_TRY(db.set_journal_mode("WAL"));
  if (mode != "wal") return fail(fmt::format("journal mode stayed {}", mode));
  return db.exec("PRAGMA synchronous = NORMAL");
}

Result<sqlite::Database> open_source_rw(const std::filesystem::path& path) {
  return open_source(path, {.read_only = false, .create = true}, "open read-write sqlite connection at ", true);
}

Result<sqlite::Database> open_source_rw_existing(const std::filesystem::path& path) {
  return open_source(path, {.read_only = false, .create = false}, "open existing read-write sqlite source at ", true);
}

Result<sqlite::Database> open_source_ro(const std::filesystem::path& path) {
  return open_source(path, {.read_only = true, .busy_timeout = std::chrono::seconds(5)},
                     "open read-only sqlite connection at ", false);
}

Status ensure_journal_schema(sqlite::Database& db) {
  ZV_TRY(
      db.exec("CREATE TABLE IF NOT EXISTS __zorvik_journal_seq (commit_seq INTEGER PRIMARY KEY AUTOINCREMENT);"
              "CREATE TABLE IF NOT EXISTS __zorvik_journal ("
              "commit_seq INTEGER PRIMARY KEY, table_name TEXT NOT NULL, op TEXT NOT NULL, pk_json TEXT NOT NULL, "
              "row_json TEXT, schema_hash TEXT NOT NULL, observed_at TEXT NOT NULL, "
              "source_alias TEXT NOT NULL DEFAULT '', config_generation INTEGER NOT NULL DEFAULT 0, "
              "config_policy_id TEXT NOT NULL DEFAULT '', config_policy_revision INTEGER NOT NULL DEFAULT 0);"
              "CREATE INDEX IF NOT EXISTS __zorvik_journal_table ON __zorvik_journal(table_name, commit_seq);"));
  // A journal made before the provenance columns existed gains them. Only
  // the columns that are missing are added, so a real failure (a busy or
  // read-only file) is reported rather than taken for "already there".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kProvenance{{
      {"source_alias", "TEXT NOT NULL DEFAULT ''"},
      {"config_generation", "INTEGER NOT NULL DEFAULT 0"},
      {"config_policy_id", "TEXT NOT NULL DEFAULT ''"},
      {"config_policy_revision", "INTEGER NOT NULL DEFAULT 0"},
  }};
  auto columns = ZV_TRY(read_table_columns(db, "__zorvik_journal"));
  for (const auto& [name, decl] : kProvenance) {
    bool present = std::any_of(columns.begin(), columns.end(), [&](const auto& c) { return c.name == name; });
    if (!present) ZV_TRY(db.exec(fmt::format("ALTER TABLE __zorvik_journal ADD COLUMN {} {}", name, decl)));
  }
  return {};
}

std::string build_json_object_expr(std::string_view prefix, const std::vector<TableColumn>& columns,
                                   bool primary_key_only) {
  std::vector<const TableColumn*> kept;
  for (const auto& c : columns) {
    if (!primary_key_only || c.pk >= 1) kept.push_back(&c);
  }
  if (kept.size() <= kMaxJsonObjectPairs) {
    std::string out = "json_object(";
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i) out += ", ";
      out += quote_literal(kept[i]->name);
      out += ", ";
      out += json_value_expr(prefix, *kept[i]);
    }
    out += ')';
    return out;
  }
  // Too many columns for one json_object() call: the object is written out
  // as text, each value rendered by json_quote(), which writes values as
  // json_object() does and keeps a nested object such as a blob's as it is.
  std::vector<std::string> terms;
  terms.reserve(2 * kept.size() + 1);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::string key = i ? "," : "{";
    append_json_string(key, kept[i]->name);
    key += ':';
    terms.push_back(quote_literal(key));
    terms.push_back(fmt::format("json_quote({})", json_value_expr(prefix, *kept[i])));
  }
  terms.emplace_back("'}'");
  return concat_balanced(terms, 0, terms.size());
}

Result<std::string> install_row_triggers_with_provenance(sqlite::Database& db, std::string_view table,
                                                         std::string_view source_alias, std::uint64_t config_generation,
                                                         std::string_view config_policy_id,
                                                         std::uint64_t config_policy_revision) {
  // The columns are read inside the write transaction, so the triggers and
  // the hash match the table as it is when they are installed.
  auto tx = ZV_TRY(begin_write(db));
  auto cap = ZV_TRY(read_capture(db, table));
  std::vector<const TableColumn*> key;
  for (const auto& c : cap.columns) {
    if (c.pk > 0) key.push_back(&c);
  }
  if (key.empty()) return fail(fmt::format("table {} has no explicit primary key", quoted(table)));

  Baked b = bake(table, cap.hash, source_alias, config_generation, config_policy_id, config_policy_revision, true);
  std::string qtable = quote_ident(table);
  std::string new_pk = build_json_object_expr("NEW", cap.columns, true);
  std::string new_row = build_json_object_expr("NEW", cap.columns, false);
  std::string old_pk = build_json_object_expr("OLD", cap.columns, true);
  // A key changes when any key column's value differs, compared byte for
  // byte whatever the column's collation.
  std::string key_changed;
  for (const TableColumn* c : key) {
    if (!key_changed.empty()) key_changed += " OR ";
    std::string col = quote_ident(c->name);
    key_changed += fmt::format("OLD.{0} IS NOT NEW.{0} COLLATE BINARY", col);
  }
  std::string ai = trigger_name(table, "ai");
  std::string au = trigger_name(table, "au");
  std::string ad = trigger_name(table, "ad");

  // An update that moves a row to another key is journalled as the delete of
  // the old key and the insert of the new row, so a replica keyed by the
  // primary key drops the old row instead of keeping it.
  std::string update_body = fmt::format(
      "INSERT INTO {0}(commit_seq) SELECT NULL WHERE {1}; "
      "INSERT INTO {2}({3}) SELECT {4} WHERE {1}; "
      "{5} {6}",
      b.seq_table, key_changed, b.journal, kJournalColumns, journal_values(b, "'delete'", old_pk, "NULL"),
      seq_insert(b),
      journal_insert(b, fmt::format("CASE WHEN {} THEN 'insert' ELSE 'update' END", key_changed), new_pk, new_row));

  std::string sql =
      fmt::format("DROP TRIGGER IF EXISTS {0}; DROP TRIGGER IF EXISTS {1}; DROP TRIGGER IF EXISTS {2}; ", ai, au, ad);
  sql += trigger(ai, "AFTER INSERT", qtable, seq_insert(b) + " " + journal_insert(b, "'insert'", new_pk, new_row));
  sql += trigger(au, "AFTER UPDATE", qtable, update_body);
  sql += trigger(ad, "AFTER DELETE", qtable, seq_insert(b) + " " + journal_insert(b, "'delete'", old_pk, "NULL"));
  ZV_TRY(replace_as_one_unit(db, "zorvik_replace_triggers", sql, tx));
  return cap.hash;
}

Result<std::string> install_row_triggers(sqlite::Database& db, std::string_view table) {
  return install_row_triggers_with_provenance(db, table, "", 0, "", 0);
}

Result<std::string> install_telemetry_trigger_with_provenance(sqlite::Database& db, std::string_view table,
                                                              std::string_view source_alias,
                                                              std::uint64_t config_generation,
                                                              std::string_view config_policy_id,
                                                              std::uint64_t config_policy_revision) {
  auto tx = ZV_TRY(begin_write(db));
  auto cap = ZV_TRY(read_capture(db, table));
  Baked b = bake(table, cap.hash, source_alias, config_generation, config_policy_id, config_policy_revision, false);
  std::string ati = trigger_name(table, "ati");
  std::string new_row = build_json_object_expr("NEW", cap.columns, false);
  std::string sql = fmt::format("DROP TRIGGER IF EXISTS {}; ", ati);
  sql += trigger(ati, "AFTER INSERT", quote_ident(table),
                 seq_insert(b) + " " + journal_insert(b, "'insert'", "'{}'", new_row));
  ZV_TRY(replace_as_one_unit(db, "zorvik_replace_telemetry_trigger", sql, tx));
  return cap.hash;
}

Status remove_row_triggers(sqlite::Database& db, std::string_view table) {
  ZV_TRY(db.exec(fmt::format("DROP TRIGGER IF EXISTS {}; DROP TRIGGER IF EXISTS {}; DROP TRIGGER IF EXISTS {}",
                             trigger_name(table, "ai"), trigger_name(table, "au"), trigger_name(table, "ad"))));
  return db.exec(fmt::format("DROP TRIGGER IF EXISTS {}", trigger_name(table, "ati")));
}

Result<std::vector<JournalEntry>> read_journal_batch(sqlite::Database& db, std::string_view table, std::int64_t after,
                                                     std::int64_t limit) {
  auto stmt = ZV_TRY(db.prepare_cached(
      "SELECT commit_seq, op, pk_json, row_json, schema_hash, source_alias, config_generation, config_policy_id, "
      "config_policy_revision FROM __zorvik_journal WHERE table_name = ?1 AND commit_seq > ?2 "
      "ORDER BY commit_seq ASC LIMIT ?3"));
  ZV_TRY(stmt.bind_all(table, after, limit));
  std::vector<JournalEntry> out;
  while (ZV_TRY(stmt.step())) {
    JournalEntry e;
    e.commit_seq = ZV_TRY(stmt.column<std::int64_t>(0));
    e.op = ZV_TRY(read_utf8(stmt, 1));
    e.pk_json = ZV_TRY(read_lossy_utf8(stmt, 2));
    if (!stmt.is_null(3)) e.row_json = ZV_TRY(read_lossy_utf8(stmt, 3));
    e.schema_hash = ZV_TRY(read_utf8(stmt, 4));
    e.source_alias = ZV_TRY(read_utf8(stmt, 5));
    e.config_generation = ZV_TRY(stmt.column<std::int64_t>(6));
    e.config_policy_id = ZV_TRY(read_utf8(stmt, 7));
    e.config_policy_revision = ZV_TRY(stmt.column<std::int64_t>(8));
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::int64_t> prune_journal(sqlite::Database& db, std::string_view table, std::int64_t up_to) {
  auto stmt = ZV_TRY(db.prepare_cached("DELETE FROM __zorvik_journal WHERE table_name = ?1 AND commit_seq <= ?2"));
  ZV_TRY(stmt.bind_all(table, up_to));
  ZV_TRY(stmt.run());
  return db.changes();
}

}  // namespace zorvik::sqlite_replication_engine
