#include "source/seeding.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>
#include <vector>

#include "common/json_string.hpp"
#include "common/sqlite.hpp"
#include "common/text.hpp"
#include "source/catalog.hpp"
#include "sqlite_replication_engine/schema.hpp"
#include "values/names.hpp"

namespace zorvik::sqlite_replication {

using sqlite::join_quoted_idents;
using sqlite::quote_ident;
namespace {

using sqlite_replication_engine::TableColumn;

// How a table is paged: the key's names in order, whether the key is a
// hidden rowid alias selected before the columns, and where each key value
// sits in a result row.
struct PagingKey {
  std::vector<std::string> names;
  bool hidden_alias = false;
  std::vector<int> result_index;
};

Result<PagingKey> choose_paging_key(sqlite::Database& db, std::string_view table,
                                    const std::vector<TableColumn>& columns) {
  std::vector<std::size_t> pk;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].pk > 0) pk.push_back(i);
  }
  std::ranges::stable_sort(pk, {}, [&](std::size_t i) { return columns[i].pk; });

  auto stmt = ZV_TRY(db.prepare_cached("SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1"));
  ZV_TRY(stmt.bind(1, table));
  bool without_rowid = ZV_TRY(stmt.step()) && ZV_TRY(stmt.column<std::int64_t>(0)) != 0;

  PagingKey key;
  if (without_rowid) {
    if (pk.empty()) return fail(fmt::format("WITHOUT ROWID table {} has no primary key", quoted_text(table)));
    for (auto i : pk) {
      key.names.push_back(columns[i].name);
      key.result_index.push_back(static_cast<int>(i));
    }
    return key;
  }
  for (std::string_view alias : {"rowid", "_rowid_", "oid"}) {
    bool shadowed =
        std::ranges::any_of(columns, [&](const TableColumn& c) { return zorvik::ascii_iequal(c.name, alias); });
    if (!shadowed) {
      key.names.emplace_back(alias);
      key.hidden_alias = true;
      key.result_index.push_back(0);
      return key;
    }
  }
  if (pk.size() == 1 && zorvik::ascii_iequal(columns[pk[0]].decl_type, "INTEGER")) {
    key.names.push_back(columns[pk[0]].name);
    key.result_index.push_back(static_cast<int>(pk[0]));
    return key;
  }
  return fail(fmt::format(
      "table {} shadows every hidden rowid alias (rowid, _rowid_, oid) with declared columns and has no single-column "
      "INTEGER PRIMARY KEY alias to use instead; refusing to page its snapshot without a safe, unshadowed row identity",
      quoted_text(table)));
}

// One member of a row's JSON object: the key already written as JSON text
// with its separator in front, and where the value sits in a result row.
struct JsonMember {
  std::string prefix;  // `{"name":` for the first member, `,"name":` after it
  int result_index = 0;
};

// The members of an object over `columns` (those with a key position only,
// when `pk_only`), in ascending byte order of their names, as a JSON object
// keeps them. Keys are escaped by the JSON library itself, once per page.
std::vector<JsonMember> object_members(const std::vector<TableColumn>& columns, int shift, bool pk_only) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!pk_only || columns[i].pk > 0) order.push_back(i);
  }
  std::ranges::stable_sort(order, {}, [&](std::size_t i) -> const std::string& { return columns[i].name; });
  std::vector<JsonMember> members;
  for (std::size_t n = 0; n < order.size(); ++n) {
    // A repeated name keeps the later column's value, as assigning it to an object twice would.
    if (n + 1 < order.size() && columns[order[n]].name == columns[order[n + 1]].name) continue;
    JsonMember m;
    m.prefix += members.empty() ? '{' : ',';
    m.prefix += Json(columns[order[n]].name).dump(-1, ' ', false, Json::error_handler_t::replace);
    m.prefix += ':';
    m.result_index = static_cast<int>(order[n]) + shift;
    members.push_back(std::move(m));
  }
  return members;
}

// Appends column `i` of the current row as `sqlite_value_to_json` and the
// JSON library's compact dump would write it: null, the integer, a finite
// real in the library's shortest form (NaN and infinities as null), text as
// a string with malformed UTF-8 replaced by U+FFFD, a blob as
// {"$blob":"<lower-case hex>"}.
Status append_column_json(std::string& out, const sqlite::Database& db, sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL:
      out += "null";
      return {};
    case SQLITE_INTEGER: {
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
      out.append(buf, end);
      return {};
    }
    case SQLITE_FLOAT: {
      const double v = sqlite3_column_double(stmt, i);
      if (!std::isfinite(v)) {
        out += "null";
        return {};
      }
      // The library's own number writer, so reals read exactly as before.
      char buf[64];
      char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
      out.append(buf, end);
      return {};
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      if (!p) return fail(db.last_error(sqlite3_errcode(db.handle())));
      append_json_string_lossy(out, std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
      return {};
    }
    default: {
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      if (!p && n != 0) return fail(db.last_error(sqlite3_errcode(db.handle())));
      static constexpr char kHex[] = "0123456789abcdef";
      out += R"({"$blob":")";
      for (std::size_t b = 0; b < n; ++b) {
        out += kHex[p[b] >> 4];
        out += kHex[p[b] & 0xF];
      }
      out += "\"}";
      return {};
    }
  }
}

Status append_object_json(std::string& out, const sqlite::Database& db, sqlite3_stmt* stmt,
                          const std::vector<JsonMember>& members) {
  if (members.empty()) {
    out += "{}";
    return {};
  }
  for (const auto& m : members) {
    out += m.prefix;
    ZV_TRY(append_column_json(out, db, stmt, m.result_index));
  }
  out += '}';
  return {};
}

// Parameters of the journal insert that every row of a page shares: the
// table, the schema hash, the observation time and the four provenance values.
constexpr std::size_t kSharedParams = 7;

// The journal insert of a page of `rows` rows in one statement: the shared
// values are ?1 to ?7, then each row has three parameters from ?8 on, its key
// object, its row object and its sequence number.
std::string journal_insert_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO __zorvik_journal(table_name, op, pk_json, row_json, schema_hash, observed_at, commit_seq, "
      "source_alias, config_generation, config_policy_id, config_policy_revision)\nVALUES";
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t p = kSharedParams + 1 + 3 * r;
    fmt::format_to(std::back_inserter(sql), "{}(?1, 'insert', ?{}, ?{}, ?2, ?3, ?{}, ?4, ?5, ?6, ?7)",
                   r == 0 ? "" : ",\n", p, p + 1, p + 2);
  }
  return sql;
}

Status bind_static_text(const sqlite::Database& db, sqlite3_stmt* stmt, int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(db.last_error(rc).context(fmt::format("bind parameter {}", index)));
  return {};
}

Result<bool> seed_page(sqlite::Database& db, std::string_view table, std::string_view schema_hash,
                       const SqliteReplicationConfig& config, const std::string& scope_key,
                       const std::vector<TableColumn>& columns, const PagingKey& key) {
  std::vector<SqlValue> cursor;
  {
    auto stmt = ZV_TRY(db.prepare_cached("SELECT snapshot_cursor FROM __zorvik_capture_state WHERE table_name = ?1"));
    ZV_TRY(stmt.bind(1, scope_key));
    if (!ZV_TRY(stmt.step())) {
      return fail(fmt::format("no rows: table {} has no capture state to seed from", quoted_text(table)));
    }
    auto text = ZV_TRY(stmt.column<std::string>(0));
    if (!text.empty()) {
      auto doc = ZV_TRY(with_context(parse_json_strict(text), "snapshot cursor does not read"));
      if (!doc.is_array()) return fail("snapshot cursor does not read: not an array");
      for (const auto& v : doc) cursor.push_back(ZV_TRY(cursor_value_from_json(v)));
      if (cursor.size() != key.names.size()) {
        return fail(fmt::format("snapshot cursor holds {} values for a paging key of {} columns", cursor.size(),
                                key.names.size()));
      }
    }
  }

  const int shift = key.hidden_alias ? 1 : 0;
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c.name);
  std::string sql = "SELECT ";
  if (key.hidden_alias) sql += quote_ident(key.names[0]) + ", ";
  sql += join_quoted_idents(names) + " FROM " + quote_ident(table) + " ";
  if (!cursor.empty()) {
    if (key.names.size() == 1) {
      sql += "WHERE " + quote_ident(key.names[0]) + " > ?";
    } else {
      std::string marks = "?";
      for (std::size_t i = 1; i < key.names.size(); ++i) marks += ", ?";
      sql += "WHERE (" + join_quoted_idents(key.names) + ") > (" + marks + ")";
    }
  }
  sql += fmt::format(" ORDER BY {} LIMIT {}", join_quoted_idents(key.names), kSnapshotPageRows);

  // The page's JSON texts, one after the other in one buffer: row r's key
  // object ends at ends[2r], its row object at ends[2r + 1]. The journal
  // insert binds them without a copy; being declared after the buffer, the
  // statement is reset and its bindings cleared before the buffer goes.
  std::string json;
  std::vector<std::size_t> ends;
  std::vector<SqlValue> last_cursor;
  {
    const auto row_members = object_members(columns, shift, false);
    const auto pk_members = object_members(columns, shift, true);
    auto stmt = ZV_TRY(db.prepare_cached(sql));
    for (std::size_t i = 0; i < cursor.size(); ++i) ZV_TRY(bind_sql_value(stmt, static_cast<int>(i) + 1, cursor[i]));
    while (ZV_TRY(stmt.step())) {
      ZV_TRY(append_object_json(json, db, stmt.handle(), pk_members));
      ends.push_back(json.size());
      ZV_TRY(append_object_json(json, db, stmt.handle(), row_members));
      ends.push_back(json.size());
      last_cursor.clear();
      if (key.hidden_alias) {
        last_cursor.push_back(SqlValue{ZV_TRY(stmt.column<std::int64_t>(0))});
      } else {
        for (int idx : key.result_index) last_cursor.push_back(ZV_TRY(read_sql_value(stmt, idx)));
      }
    }
  }
  const std::size_t rows = ends.size() / 2;

  if (rows == 0) {
    auto stmt = ZV_TRY(db.prepare_cached("UPDATE __zorvik_capture_state SET snapshot_done = 1 WHERE table_name = ?1"));
    ZV_TRY(stmt.bind(1, scope_key));
    ZV_TRY(stmt.run());
    ZV_TRY(db.exec("COMMIT"));
    return true;
  }

  // The page's sequence numbers in one statement: under the write lock an
  // AUTOINCREMENT table hands the rows of one insert consecutive numbers, so
  // they are the same numbers, and the same rows, that one insert per journal
  // row would take.
  std::int64_t commit_seq = 0;
  {
    auto seq =
        ZV_TRY(db.prepare_cached("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)\n"
                                 "INSERT INTO __zorvik_journal_seq(commit_seq) SELECT NULL FROM n"));
    ZV_TRY(seq.bind(1, rows));
    ZV_TRY(seq.run());
    if (db.changes() != static_cast<std::int64_t>(rows)) {
      return fail(fmt::format("reserving {} journal sequence numbers inserted {}", rows, db.changes()));
    }
    commit_seq = db.last_insert_rowid() - static_cast<std::int64_t>(rows) + 1;
  }

  {
    // One insert for the page; the statement is kept per page size, so full pages share one.
    static const std::string full_page_sql = journal_insert_sql(kSnapshotPageRows);
    std::string partial_page_sql;
    const std::string& insert_sql = rows == static_cast<std::size_t>(kSnapshotPageRows)
                                        ? full_page_sql
                                        : (partial_page_sql = journal_insert_sql(rows));
    auto insert = ZV_TRY(db.prepare_cached(insert_sql));
    ZV_TRY(insert.bind(1, table));
    ZV_TRY(insert.bind(2, schema_hash));
    ZV_TRY(insert.bind(3, rfc3339_now()));
    ZV_TRY(insert.bind(4, config.source_alias));
    ZV_TRY(insert.bind(5, static_cast<std::int64_t>(config.config_generation)));
    ZV_TRY(insert.bind(6, config.config_policy_id));
    ZV_TRY(insert.bind(7, static_cast<std::int64_t>(config.config_policy_revision)));
    const std::string_view texts(json);
    std::size_t begin = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      const auto p = static_cast<int>(kSharedParams + 1 + 3 * r);
      const std::size_t pk_end = ends[2 * r];
      const std::size_t row_end = ends[2 * r + 1];
      ZV_TRY(bind_static_text(db, insert.handle(), p, texts.substr(begin, pk_end - begin)));
      ZV_TRY(bind_static_text(db, insert.handle(), p + 1, texts.substr(pk_end, row_end - pk_end)));
      ZV_TRY(insert.bind(p + 2, commit_seq++));
      begin = row_end;
    }
    ZV_TRY(insert.run());
  }

  Json last = Json::array();
  for (const auto& v : last_cursor) last.push_back(cursor_value_to_json(v));
  auto stmt = ZV_TRY(db.prepare_cached("UPDATE __zorvik_capture_state SET snapshot_cursor = ?2 WHERE table_name = ?1"));
  ZV_TRY(stmt.bind(1, scope_key));
  ZV_TRY(stmt.bind(2, last.dump(-1, ' ', false, Json::error_handler_t::replace)));
  ZV_TRY(stmt.run());
  ZV_TRY(db.exec("COMMIT"));
  return false;
}

}  // namespace

Json cursor_value_to_json(const SqlValue& value) {
  return std::visit(
      [](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SqlNull>) {
          return Json{{"type", "null"}};
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return Json{{"type", "integer"}, {"value", x}};
        } else if constexpr (std::is_same_v<T, double>) {
          return Json{{"type", "real"}, {"value", x}};
        } else if constexpr (std::is_same_v<T, SqlText>) {
          return Json{{"type", "text"}, {"value", x.bytes}};
        } else {
          return Json{{"type", "blob"}, {"value", zorvik::hex_lower(x.bytes)}};
        }
      },
      value);
}

Status append_column_as_json(std::string& out, const sqlite::Database& db, const sqlite::Statement& stmt, int i) {
  return append_column_json(out, db, stmt.handle(), i);
}

Result<SqlValue> cursor_value_from_json(const Json& v) {
  const Json* type = json_member(v, "type");
  std::string t = type && type->is_string() ? type->get<std::string>() : std::string();
  const Json* value = json_member(v, "value");
  if (type && type->is_string()) {
    if (t == "null") return SqlValue{SqlNull{}};
    if (t == "integer") {
      if (!value || !value->is_number_integer() ||
          (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        return fail("snapshot integer cursor");
      }
      return SqlValue{value->get<std::int64_t>()};
    }
    if (t == "real") {
      if (!value || !value->is_number()) return fail("snapshot real cursor");
      return SqlValue{value->get<double>()};
    }
    if (t == "text") {
      if (!value || !value->is_string()) return fail("snapshot text cursor");
      return SqlValue{SqlText{value->get<std::string>()}};
    }
    if (t == "blob") {
      if (!value || !value->is_string()) return fail("snapshot blob cursor");
      const auto& hex = value->get_ref<const std::string&>();
      if (hex.size() % 2 != 0) return fail("invalid snapshot blob cursor");
      std::string bytes;
      for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned b = 0;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, b, 16);
        if (ec != std::errc() || end != hex.data() + i + 2) {
          return fail(
              fmt::format("invalid snapshot blob cursor: {} is not a hexadecimal byte", quoted_text(hex.substr(i, 2))));
        }
        bytes += static_cast<char>(b);
      }
      return SqlValue{SqlBlob{std::move(bytes)}};
    }
  }
  return fail("unknown snapshot cursor type " + quoted_text(t));
}

Result<bool> seed_journal_from_table_paged(sqlite::Database& db, std::string_view table, std::string_view schema_hash,
                                           const SqliteReplicationConfig& config) {
  const std::string scope_key = capture_scope_key(config, table);
  auto columns = ZV_TRY(sqlite_replication_engine::read_table_columns(db, table));
  auto key = ZV_TRY(choose_paging_key(db, table, columns));
  ZV_TRY(db.exec("BEGIN IMMEDIATE"));
  auto done = seed_page(db, table, schema_hash, config, scope_key, columns, key);
  if (!done) {
    // The page's error is the one returned; a failed rollback adds nothing.
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
  }
  return done;
}

Result<std::string> rotate_journal_epoch(state::StateStore& store, std::string_view table) {
  std::string epoch = new_uuid_v7();
  auto meta = ZV_TRY(store.journal_meta(table));
  ZV_TRY(store.set_journal_meta(table, epoch, meta.last_published_commit_seq, meta.schema_hash));
  return epoch;
}

Result<std::string> journal_epoch_for_table(state::StateStore& store, std::string_view table) {
  auto meta = ZV_TRY(store.journal_meta(table));
  if (!meta.journal_epoch.empty()) return meta.journal_epoch;
  return rotate_journal_epoch(store, table);
}

Result<std::int64_t> reconcile_publish_cursor(RuntimeBindings& bindings, sqlite::Database& db, std::string_view table,
                                              std::int64_t published) {
  auto stats = ZV_TRY(journal_stats(db, table));
  if (stats.row_count == 0 || published < stats.max_commit_seq) return published;
  auto& store = *bindings.state;
  auto epoch = ZV_TRY(rotate_journal_epoch(store, table));
  auto meta = ZV_TRY(store.journal_meta(table));
  ZV_TRY(store.set_journal_meta(table, epoch, 0, meta.schema_hash));
  ZV_TRY(store.delete_known_schema_hash(table));
  return std::int64_t{0};
}

}  // namespace zorvik::sqlite_replication
