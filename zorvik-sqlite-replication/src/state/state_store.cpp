#include "state/state_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "common/text.hpp"
#include "state/meta_keys.hpp"

namespace zorvik::sqlite_replication::state {

namespace fs = std::filesystem;
using detail::key_for;
using sqlite::exec_bound;
using sqlite::query_value;

namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS telemetry_seq (
  source_table TEXT NOT NULL PRIMARY KEY,
  next_batch_seq INTEGER NOT NULL DEFAULT 1,
  cursor_ts TEXT,
  cursor_row_id TEXT
);
CREATE TABLE IF NOT EXISTS journal_meta (
  source_table TEXT NOT NULL PRIMARY KEY,
  journal_epoch TEXT NOT NULL,
  last_published_commit_seq INTEGER NOT NULL DEFAULT 0,
  schema_hash TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS known_schemas (
  source_table TEXT NOT NULL PRIMARY KEY,
  schema_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS lineage_pause (
  source_table TEXT NOT NULL PRIMARY KEY,
  server_watermark INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS buffer (
  buffer_id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_table TEXT NOT NULL,
  topic TEXT NOT NULL,
  payload BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS cloud_versions (
  source_table TEXT NOT NULL,
  pk_signature TEXT NOT NULL,
  cloud_version INTEGER NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (source_table, pk_signature)
);
CREATE TABLE IF NOT EXISTS pending_upload (
  batch_id TEXT NOT NULL PRIMARY KEY,
  source_table TEXT NOT NULL,
  segment_kind TEXT NOT NULL,
  object_data BLOB NOT NULL,
  last_commit_seq INTEGER,
  journal_epoch TEXT,
  schema_hash TEXT,
  source_alias TEXT NOT NULL DEFAULT '',
  config_generation INTEGER NOT NULL DEFAULT 0,
  config_policy_id TEXT NOT NULL DEFAULT '',
  config_policy_revision INTEGER NOT NULL DEFAULT 0,
  selection_json TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS quarantined_work (
  quarantine_id INTEGER PRIMARY KEY AUTOINCREMENT,
  work_kind TEXT NOT NULL,
  source_table TEXT NOT NULL,
  topic TEXT NOT NULL DEFAULT '',
  payload BLOB NOT NULL,
  reason TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS outgoing_intent (
  source_table TEXT PRIMARY KEY,
  intent_kind TEXT NOT NULL,
  topic TEXT NOT NULL,
  payload BLOB NOT NULL,
  last_commit_seq INTEGER NOT NULL,
  journal_epoch TEXT NOT NULL,
  schema_hash TEXT NOT NULL,
  next_batch_seq INTEGER NOT NULL DEFAULT 0,
  cursor_ts TEXT NOT NULL DEFAULT '',
  cursor_row_id TEXT NOT NULL DEFAULT '',
  source_row_id INTEGER NOT NULL DEFAULT 0,
  cursor_ts_raw TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS capture_selection (
  source_alias TEXT NOT NULL,
  config_generation INTEGER NOT NULL,
  config_policy_id TEXT NOT NULL,
  config_policy_revision INTEGER NOT NULL,
  source_table TEXT NOT NULL,
  selection_json TEXT NOT NULL,
  PRIMARY KEY (source_alias, config_generation, config_policy_id, config_policy_revision, source_table)
);
)sql";

// Columns that later versions added; on a file that has them each fails
// with "duplicate column" and is passed over.
constexpr std::string_view kUpgrades[] = {
    "ALTER TABLE pending_upload ADD COLUMN source_alias TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE pending_upload ADD COLUMN config_generation INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE pending_upload ADD COLUMN config_policy_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE pending_upload ADD COLUMN config_policy_revision INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE pending_upload ADD COLUMN selection_json TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE outgoing_intent ADD COLUMN source_row_id INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE outgoing_intent ADD COLUMN cursor_ts_raw TEXT NOT NULL DEFAULT ''",
};

// "+5" and "-3" read as numbers; anything else that is not plain decimal
// digits, or that leaves the signed 64-bit range, reads as 0.
std::int64_t parse_i64_or_zero(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc() || ptr != number.data() + number.size()) return 0;
  return v;
}

// Every missing folder above the file, created 0700 whatever the umask.
Status make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(Error::from_errno("create state folder " + p.string(), errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made by someone else meanwhile
      return fail(Error::from_errno("create state folder " + it->string(), errno));
    }
    if (::chmod(it->c_str(), 0700) != 0) return fail(Error::from_errno("chmod state folder " + it->string(), errno));
  }
  return {};
}

// A new state file is made 0600 before SQLite opens it; SQLite gives its
// journal the same mode.
Status create_private_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return fail(Error::from_errno("create state database " + path.string(), errno));
  }
  Status st;
  if (::fchmod(fd, 0600) != 0) st = fail(Error::from_errno("chmod state database " + path.string(), errno));
  ::close(fd);
  return st;
}

// The file at `path` is a regular file of this user that only its owner may access.
Status check_private_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno("stat state database " + path.string(), errno));
  if (!S_ISREG(st.st_mode))
    return fail("replication state database " + zorvik::quoted(path.string()) + " is not a file");
  const uid_t me = ::geteuid();
  if (st.st_uid != me)
    return fail(fmt::format("replication state database {} belongs to uid {}, not {}", zorvik::quoted(path.string()),
                            st.st_uid, me));
  if ((st.st_mode & 077) != 0)
    return fail(fmt::format("replication state database {} has mode {:04o}; only its owner may have access",
                            zorvik::quoted(path.string()), st.st_mode & 07777));
  return {};
}

Result<bool> moved(sqlite::Database& db) {
  auto r = db.has_moved();
  if (!r) return fail(fmt::format("sqlite state moved-file check failed with code {}", r.error().code().value()));
  return *r;
}

}  // namespace

Result<std::string> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::from_errno("stat " + path.string(), errno));
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

Status ensure_connection_attached(sqlite::Database& db) {
  if (ZV_TRY(moved(db))) return fail(std::string(kDetachedBeforeCommit));
  return {};
}

StateStore::StateStore(fs::path path, std::string identity, sqlite::Database db)
    : path_(std::move(path)), identity_(std::move(identity)), db_(std::move(db)) {}

Result<std::shared_ptr<StateStore>> StateStore::open(const fs::path& path) {
  ZV_TRY(make_private_dirs(path.parent_path()));
  ZV_TRY(create_private_file(path));
  sqlite::OpenOptions options;
  options.no_mutex = true;  // the store's own lock serialises every use
  auto db = ZV_TRY(sqlite::Database::open(path, options));
  ZV_TRY(db.exec("PRAGMA foreign_keys = 1"));
  ZV_TRY(db.exec("PRAGMA busy_timeout = 5000"));
  ZV_TRY(db.exec("PRAGMA synchronous = FULL"));
  auto identity = ZV_TRY(file_identity(path));
  // Refused before the schema script writes to it.
  ZV_TRY(check_private_file(path));
  std::shared_ptr<StateStore> store(new StateStore(path, std::move(identity), std::move(db)));
  {
    auto guard = store->lock();
    if (auto st = store->db_.exec(kSchema); !st) {
      store->db_.close();
      return fail(std::move(st.error()).context("create replication state schema"));
    }
  }
  {
    auto guard = store->lock();
    for (std::string_view sql : kUpgrades) (void)store->db_.exec(sql);
  }
  return store;
}

Status StateStore::ensure_owned() {
  auto guard = lock();
  if (ZV_TRY(moved(db_))) return fail("replication state database was replaced while open");
  auto now = ZV_TRY(file_identity(path_));
  if (now != identity_) return fail("replication state database handle was detached while open");
  return check_private_file(path_);
}

Status StateStore::bind_source_owner(std::string_view alias, const fs::path& source_db_path) {
  auto guard = lock();
  auto stored = ZV_TRY(query_value<std::string>(db_, "SELECT value FROM meta WHERE key = ?1", kSourceOwnerAlias));
  const std::string owner = stored ? std::move(*stored) : std::string();
  if (!owner.empty() && owner != alias)
    return fail("state database belongs to source alias " + zorvik::quoted(owner) + ", not " + zorvik::quoted(alias));
  constexpr std::string_view upsert =
      "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
  ZV_TRY(exec_bound(db_, upsert, kSourceOwnerAlias, alias));
  return exec_bound(db_, upsert, kSourceIntendedPath, source_db_path.string());
}

// ---- telemetry

Result<std::int64_t> StateStore::next_batch_seq(std::string_view table) {
  auto guard = lock();
  auto v =
      ZV_TRY(query_value<std::int64_t>(db_, "SELECT next_batch_seq FROM telemetry_seq WHERE source_table = ?1", table));
  if (v) return *v;
  ZV_TRY(exec_bound(db_, "INSERT INTO telemetry_seq(source_table, next_batch_seq) VALUES(?1, 1)", table));
  return 1;
}

Status StateStore::advance_batch_seq(std::string_view table, std::int64_t next_batch_seq, std::string_view cursor_ts,
                                     std::string_view cursor_row_id) {
  auto guard = lock();
  return exec_bound(
      db_,
      "INSERT INTO telemetry_seq(source_table, next_batch_seq, cursor_ts, cursor_row_id) VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(source_table) DO UPDATE SET next_batch_seq = excluded.next_batch_seq, "
      "cursor_ts = excluded.cursor_ts, cursor_row_id = excluded.cursor_row_id",
      table, next_batch_seq, cursor_ts, cursor_row_id);
}

Result<std::pair<std::string, std::string>> StateStore::telemetry_cursor(std::string_view table) {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached("SELECT cursor_ts, cursor_row_id FROM telemetry_seq WHERE source_table = ?1"));
  ZV_TRY(stmt.bind_all(table));
  if (!ZV_TRY(stmt.step())) return std::pair<std::string, std::string>();
  auto ts = ZV_TRY(stmt.column<std::optional<std::string>>(0));
  auto row = ZV_TRY(stmt.column<std::optional<std::string>>(1));
  return std::pair(ts.value_or(""), row.value_or(""));
}

Result<std::int64_t> StateStore::telemetry_source_row_id(std::string_view table) {
  return parse_i64_or_zero(ZV_TRY(meta_value(key_for("telemetry_src_rowid:", table))));
}

Status StateStore::set_telemetry_source_row_id(std::string_view table, std::int64_t row_id) {
  return set_meta_value(key_for("telemetry_src_rowid:", table), std::to_string(row_id));
}

Result<std::string> StateStore::telemetry_ts_raw(std::string_view table) {
  return meta_value(key_for("telemetry_ts_raw:", table));
}

Status StateStore::set_telemetry_ts_raw(std::string_view table, std::string_view text) {
  return set_meta_value(key_for("telemetry_ts_raw:", table), text);
}

Result<bool> StateStore::is_telemetry_snapshot_done(std::string_view table) {
  return flag(key_for("telemetry_snapshot_done:", table));
}
Status StateStore::mark_telemetry_snapshot_done(std::string_view table) {
  return set_flag(key_for("telemetry_snapshot_done:", table));
}
Status StateStore::delete_telemetry_snapshot_done(std::string_view table) {
  return delete_meta_key(key_for("telemetry_snapshot_done:", table));
}

// ---- gaps and snapshot flags

Status StateStore::mark_capture_gap(std::string_view table) {
  return set_flag(key_for("capture_gap:", table));
}
Result<bool> StateStore::has_capture_gap(std::string_view table) {
  return flag(key_for("capture_gap:", table));
}
Status StateStore::clear_capture_gap(std::string_view table) {
  return delete_meta_key(key_for("capture_gap:", table));
}
Result<bool> StateStore::has_retention_gap(std::string_view table) {
  return flag(key_for("retention_gap:", table));
}
Status StateStore::clear_retention_gap(std::string_view table) {
  return delete_meta_key(key_for("retention_gap:", table));
}
Result<bool> StateStore::is_initial_snapshot_done(std::string_view table) {
  return flag(key_for("snapshot_done:", table));
}
Status StateStore::mark_initial_snapshot_done(std::string_view table) {
  return set_flag(key_for("snapshot_done:", table));
}
Status StateStore::delete_initial_snapshot_done(std::string_view table) {
  return delete_meta_key(key_for("snapshot_done:", table));
}

// Set only when the value is exactly the text "1".
Result<bool> StateStore::flag(std::string_view key) {
  auto guard = lock();
  auto set = ZV_TRY(query_value<std::int64_t>(db_, "SELECT value = '1' FROM meta WHERE key = ?1", key));
  return set.value_or(0) != 0;
}

Status StateStore::set_flag(std::string_view key) {
  return set_meta_value(key, "1");
}

// ---- meta

Result<std::string> StateStore::meta_value(std::string_view key) {
  auto guard = lock();
  auto v = ZV_TRY(query_value<std::string>(db_, "SELECT value FROM meta WHERE key = ?1", key));
  return v.value_or(std::string());
}

Status StateStore::set_meta_value(std::string_view key, std::string_view value) {
  auto guard = lock();
  return exec_bound(db_,
                    "INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                    key, value);
}

Status StateStore::delete_meta_key(std::string_view key) {
  auto guard = lock();
  return exec_bound(db_, "DELETE FROM meta WHERE key = ?1", key);
}

// ---- capture selection

Status StateStore::save_capture_selection(const SelectionKey& k, std::string_view selection_json) {
  auto guard = lock();
  return exec_bound(db_,
                    "INSERT OR IGNORE INTO capture_selection(source_alias, config_generation, config_policy_id, "
                    "config_policy_revision, source_table, selection_json) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                    k.source_alias, k.config_generation, k.config_policy_id, k.config_policy_revision, k.source_table,
                    selection_json);
}

Result<std::optional<std::string>> StateStore::capture_selection(const SelectionKey& k) {
  auto guard = lock();
  auto v = ZV_TRY(query_value<std::string>(db_,
                                           "SELECT selection_json FROM capture_selection WHERE source_alias = ?1 AND "
                                           "config_generation = ?2 AND config_policy_id = ?3 AND "
                                           "config_policy_revision = ?4 AND source_table = ?5",
                                           k.source_alias, k.config_generation, k.config_policy_id,
                                           k.config_policy_revision, k.source_table));
  return v;
}

// ---- journal metadata and known schemas

Result<JournalMeta> StateStore::journal_meta(std::string_view table) {
  auto guard = lock();
  auto stmt = ZV_TRY(db_.prepare_cached(
      "SELECT journal_epoch, last_published_commit_seq, schema_hash FROM journal_meta WHERE source_table = ?1"));
  ZV_TRY(stmt.bind_all(table));
  if (!ZV_TRY(stmt.step())) return JournalMeta{};
  JournalMeta m;
  m.journal_epoch = ZV_TRY(stmt.column<std::string>(0));
  m.last_published_commit_seq = ZV_TRY(stmt.column<std::int64_t>(1));
  m.schema_hash = ZV_TRY(stmt.column<std::string>(2));
  return m;
}

Status StateStore::set_journal_meta(std::string_view table, std::string_view journal_epoch,
                                    std::int64_t last_published_commit_seq, std::string_view schema_hash) {
  auto guard = lock();
  return exec_bound(
      db_,
      "INSERT INTO journal_meta(source_table, journal_epoch, last_published_commit_seq, schema_hash) "
      "VALUES(?1, ?2, ?3, ?4) ON CONFLICT(source_table) DO UPDATE SET journal_epoch = excluded.journal_epoch, "
      "last_published_commit_seq = excluded.last_published_commit_seq, schema_hash = excluded.schema_hash",
      table, journal_epoch, last_published_commit_seq, schema_hash);
}

Result<std::string> StateStore::known_schema_hash(std::string_view table) {
  auto guard = lock();
  auto v =
      ZV_TRY(query_value<std::string>(db_, "SELECT schema_hash FROM known_schemas WHERE source_table = ?1", table));
  return v.value_or(std::string());
}

Status StateStore::set_known_schema_hash(std::string_view table, std::string_view schema_hash) {
  auto guard = lock();
  return exec_bound(db_,
                    "INSERT INTO known_schemas(source_table, schema_hash) VALUES(?1, ?2) "
                    "ON CONFLICT(source_table) DO UPDATE SET schema_hash = excluded.schema_hash",
                    table, schema_hash);
}

Status StateStore::delete_known_schema_hash(std::string_view table) {
  auto guard = lock();
  return exec_bound(db_, "DELETE FROM known_schemas WHERE source_table = ?1", table);
}

// ---- lineage pause

Result<std::optional<std::int64_t>> StateStore::is_paused(std::string_view table) {
  auto guard = lock();
  auto v = ZV_TRY(
      query_value<std::int64_t>(db_, "SELECT server_watermark FROM lineage_pause WHERE source_table = ?1", table));
  return v;
}

Status StateStore::set_paused(std::string_view table, std::int64_t server_watermark) {
  auto guard = lock();
  return exec_bound(db_,
                    "INSERT INTO lineage_pause(source_table, server_watermark) VALUES(?1, ?2) "
                    "ON CONFLICT(source_table) DO UPDATE SET server_watermark = excluded.server_watermark",
                    table, server_watermark);
}

Status StateStore::clear_paused(std::string_view table) {
  auto guard = lock();
  return exec_bound(db_, "DELETE FROM lineage_pause WHERE source_table = ?1", table);
}

// ---- cloud versions

Result<std::optional<std::int64_t>> StateStore::get_cloud_version(std::string_view table,
                                                                  std::string_view pk_signature) {
  auto guard = lock();
  auto v = ZV_TRY(query_value<std::int64_t>(
      db_, "SELECT cloud_version FROM cloud_versions WHERE source_table = ?1 AND pk_signature = ?2", table,
      pk_signature));
  return v;
}

Status StateStore::set_cloud_version(std::string_view table, std::string_view pk_signature, std::int64_t cloud_version,
                                     std::string_view updated_at) {
  auto guard = lock();
  return exec_bound(
      db_,
      "INSERT INTO cloud_versions(source_table, pk_signature, cloud_version, updated_at) VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(source_table, pk_signature) DO UPDATE SET cloud_version = excluded.cloud_version, "
      "updated_at = excluded.updated_at",
      table, pk_signature, cloud_version, updated_at);
}

}  // namespace zorvik::sqlite_replication::state
