#include "node/registry/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "common/sqlite.hpp"

namespace zorvik_agent::node::registry {

namespace fs = std::filesystem;
namespace sql = zorvik::sqlite;
using zorvik::Error;

namespace {

constexpr std::string_view kCreateNodes =
    "CREATE TABLE IF NOT EXISTS nodes ("
    " domain TEXT PRIMARY KEY,"
    " version TEXT NOT NULL,"
    " abi_version INTEGER NOT NULL,"
    " path TEXT NOT NULL,"
    " signer TEXT NOT NULL DEFAULT '',"
    " capabilities_json TEXT NOT NULL DEFAULT '{}',"
    " health TEXT NOT NULL DEFAULT 'unknown',"
    " last_health_at TEXT,"
    " source TEXT NOT NULL DEFAULT '',"
    " enabled INTEGER NOT NULL DEFAULT 1,"
    " installed_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL,"
    " signatures_json TEXT NOT NULL DEFAULT '[]',"
    " clsid TEXT)";

constexpr std::string_view kCreateInstallTables =
    "CREATE TABLE IF NOT EXISTS node_install_records ("
    " domain TEXT PRIMARY KEY,"
    " sha256 TEXT NOT NULL,"
    " publisher TEXT NOT NULL DEFAULT '',"
    " signers_json TEXT NOT NULL DEFAULT '[]',"
    " trust_list_version_at_install INTEGER NOT NULL DEFAULT 0,"
    " recorded_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS legacy_node_domains (domain TEXT PRIMARY KEY)";

constexpr std::string_view kNodeColumns =
    "SELECT domain, version, abi_version, path, signer, capabilities_json, health, last_health_at, source,"
    " enabled, installed_at, updated_at, signatures_json, clsid ";

constexpr std::string_view kUpsertNode =
    "INSERT INTO nodes (domain, version, abi_version, path, signer, capabilities_json, health, last_health_at,"
    " source, enabled, installed_at, updated_at, signatures_json, clsid)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)"
    " ON CONFLICT(domain) DO UPDATE SET version = excluded.version, abi_version = excluded.abi_version,"
    " path = excluded.path, signer = excluded.signer, capabilities_json = excluded.capabilities_json,"
    " health = excluded.health, last_health_at = excluded.last_health_at, source = excluded.source,"
    " updated_at = excluded.updated_at, signatures_json = excluded.signatures_json, clsid = excluded.clsid";

constexpr std::string_view kUpsertInstall =
    "INSERT INTO node_install_records (domain, sha256, publisher, signers_json, trust_list_version_at_install,"
    " recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
    " ON CONFLICT(domain) DO UPDATE SET sha256 = excluded.sha256, publisher = excluded.publisher,"
    " signers_json = excluded.signers_json,"
    " trust_list_version_at_install = excluded.trust_list_version_at_install, recorded_at = excluded.recorded_at";

constexpr std::string_view kMigrateInstall =
    "INSERT INTO node_install_records (domain, sha256, publisher, signers_json, trust_list_version_at_install,"
    " recorded_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6"
    " WHERE EXISTS (SELECT 1 FROM legacy_node_domains WHERE domain = ?1)";

constexpr std::string_view kSelectInstall =
    "SELECT sha256, publisher, signers_json, trust_list_version_at_install FROM node_install_records"
    " WHERE domain = ?1";

constexpr std::string_view kDeleteLegacy = "DELETE FROM legacy_node_domains WHERE domain = ?1";

std::string signers_json(const std::vector<std::string>& signers) {
  zorvik::JsonWriter w;
  w.begin_array();
  for (const auto& s : signers) w.string(s);
  w.end_array();
  return w.take();
}

Result<std::vector<std::string>> decode_signers(std::string_view text) {
  auto node = ZV_TRY_CTX(zorvik::parse_json_node(text), "decode signers_json");
  return zorvik::with_context(zorvik::json_list(node, zorvik::json_string), "decode signers_json");
}

Result<NodeRecord> read_node_row(const sql::Statement& st) {
  NodeRecord r;
  r.domain = ZV_TRY(st.column<std::string>(0));
  r.version = ZV_TRY(st.column<std::string>(1));
  std::int64_t abi = ZV_TRY(st.column<std::int64_t>(2));
  if (abi < 0 || abi > std::numeric_limits<std::uint32_t>::max()) {
    return zorvik::fail(fmt::format("abi_version {} of node {} is out of range", abi, r.domain));
  }
  r.abi_version = static_cast<std::uint32_t>(abi);
  r.path = ZV_TRY(st.column<std::string>(3));
  r.signer = ZV_TRY(st.column<std::string>(4));
  r.capabilities_json = ZV_TRY(st.column<std::string>(5));
  r.health = ZV_TRY(st.column<std::string>(6));
  r.last_health_at = ZV_TRY(st.column<std::optional<std::string>>(7));
  r.source = ZV_TRY(st.column<std::string>(8));
  r.enabled = ZV_TRY(st.column<bool>(9));
  r.installed_at = ZV_TRY(st.column<std::string>(10));
  r.updated_at = ZV_TRY(st.column<std::string>(11));
  r.signatures_json = ZV_TRY(st.column<std::string>(12));
  r.clsid = ZV_TRY(st.column<std::optional<std::string>>(13));
  return r;
}

Status bind_install(sql::Statement& st, std::string_view domain, const InstallRecord& install, const std::string& now) {
  return st.bind_all(domain, install.sha256, install.publisher, signers_json(install.signers),
                     install.trust_list_version_at_install, now);
}

Result<std::optional<InstallRecord>> select_install(sql::Database& db, std::string_view domain) {
  auto st = ZV_TRY(db.prepare_cached(kSelectInstall));
  ZV_TRY(st.bind(1, domain));
  if (!ZV_TRY(st.step())) return std::optional<InstallRecord>();
  InstallRecord r;
  r.sha256 = ZV_TRY(st.column<std::string>(0));
  r.publisher = ZV_TRY(st.column<std::string>(1));
  r.signers = ZV_TRY(decode_signers(ZV_TRY(st.column<std::string_view>(2))));
  r.trust_list_version_at_install = ZV_TRY(st.column<std::int64_t>(3));
  return std::optional<InstallRecord>(std::move(r));
}

}  // namespace

struct Registry::State {
  std::mutex mu;
  sql::Database db;
};

Registry::Registry(std::unique_ptr<State> state) : state_(std::move(state)) {}
Registry::Registry(Registry&&) noexcept = default;
Registry& Registry::operator=(Registry&&) noexcept = default;
Registry::~Registry() = default;

Result<Registry> Registry::open(const fs::path& path) {
  // Created folders are never wider than 0755, whatever the umask.
  if (fs::path parent = path.parent_path(); !parent.empty())
    ZV_TRY_CTX(zorvik::create_dirs(parent), fmt::format("create {}", parent.string()));
  const std::string& native_path = path.native();
  if (native_path.find('\0') != std::string::npos) {
    return zorvik::fail(Error("path holds a NUL byte").context(fmt::format("open {}", path.string())));
  }
  sql::OpenOptions options;
  options.uri = true;
  options.no_mutex = true;
  options.busy_timeout = std::chrono::milliseconds(5000);
  options.wal = true;
  auto db = ZV_TRY(sql::Database::open(path, options));

  // A file that has every table and column already needs no schema step,
  // and so no write lock: the usual open, by every node child, only reads.
  bool complete = false;
  {
    auto st = ZV_TRY(db.prepare(
        "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('nodes', "
        "'node_install_records', 'legacy_node_domains')) = 3 AND (SELECT COUNT(*) FROM pragma_table_info('nodes') "
        "WHERE name IN ('signatures_json', 'clsid')) = 2"));
    complete = ZV_TRY(st.step()) && ZV_TRY(st.column<bool>(0));
  }
  if (complete) {
    auto state = std::make_unique<State>();
    state->db = std::move(db);
    return Registry(std::move(state));
  }

  // The schema step takes the write lock up front: node children may open a
  // new file at the same moment, and a deferred transaction that read the
  // schema before another opener committed cannot upgrade to a write in WAL
  // mode (it fails with "database is locked" at once, busy wait or not).
  auto tx = ZV_TRY(sql::Transaction::begin(db, sql::TxKind::immediate));

  // Asked before anything is created, under the same lock: only a file that
  // predates install records turns its domains into legacy domains.
  bool had_install_records = false;
  {
    auto st = ZV_TRY(db.prepare(
        "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'node_install_records')"));
    ZV_TRY(st.step());
    had_install_records = ZV_TRY(st.column<bool>(0));
  }

  ZV_TRY_CTX(db.exec(kCreateNodes), "create nodes table");
  ZV_TRY_CTX(db.exec(kCreateInstallTables), "create node install records table");
  if (!had_install_records) {
    ZV_TRY_CTX(db.exec("INSERT OR IGNORE INTO legacy_node_domains (domain) SELECT domain FROM nodes"),
               "record legacy node domains");
  }

  // Files from before these columns existed gain them; on any other file the
  // column is already there and the statement fails harmlessly (a failed
  // statement leaves the transaction open).
  (void)db.exec("ALTER TABLE nodes ADD COLUMN signatures_json TEXT NOT NULL DEFAULT '[]'");
  (void)db.exec("ALTER TABLE nodes ADD COLUMN clsid TEXT");
  ZV_TRY(tx.commit());

  auto state = std::make_unique<State>();
  state->db = std::move(db);
  return Registry(std::move(state));
}

Status Registry::upsert_preserving_enabled_with_install(const NodeRecord& record,
                                                        const std::optional<InstallRecord>& install) {
  ZV_TRY(native::validate_record(record));
  if (install) ZV_TRY(native::require_external(record.domain));
  const std::string now = node_abi::now_rfc3339();

  std::lock_guard lock(state_->mu);
  auto& db = state_->db;
  auto tx = ZV_TRY(sql::Transaction::begin(db));
  ZV_TRY_CTX(sql::exec_bound(db, kUpsertNode, record.domain, record.version, record.abi_version, record.path,
                             record.signer, record.capabilities_json, record.health, record.last_health_at,
                             record.source, record.enabled, now, now, record.signatures_json, record.clsid),
             "upsert node (preserving enabled)");
  if (install) {
    auto st = ZV_TRY_CTX(db.prepare_cached(kUpsertInstall), "upsert node install record");
    ZV_TRY_CTX(bind_install(st, record.domain, *install, now), "upsert node install record");
    ZV_TRY_CTX(st.run(), "upsert node install record");
    ZV_TRY_CTX(sql::exec_bound(db, kDeleteLegacy, record.domain), "clear legacy node domain");
  }
  return tx.commit();
}

Status Registry::reconcile_native_projection(const std::vector<NodeRecord>& records) {
  for (const auto& r : records) {
    ZV_TRY(native::validate_record(r));
    if (!native::is_reserved(r.domain)) return zorvik::fail("not a native projection");
  }
  for (const auto& r : records) ZV_TRY(upsert_preserving_enabled_with_install(r, std::nullopt));

  std::lock_guard lock(state_->mu);
  auto& db = state_->db;
  auto tx = ZV_TRY(sql::Transaction::begin(db));
  for (std::string_view domain : native::kReservedDomains) {
    bool named = std::any_of(records.begin(), records.end(), [&](const NodeRecord& r) { return r.domain == domain; });
    if (named) continue;
    ZV_TRY_CTX(sql::exec_bound(db, "DELETE FROM nodes WHERE domain = ?1 AND source = 'builtin'", domain),
               "remove native projection");
  }
  return tx.commit();
}

Result<std::optional<NodeRecord>> Registry::get(std::string_view domain) {
  std::lock_guard lock(state_->mu);
  auto read = [&]() -> Result<std::optional<NodeRecord>> {
    auto st = ZV_TRY(state_->db.prepare_cached(fmt::format("{}FROM nodes WHERE domain = ?1", kNodeColumns)));
    ZV_TRY(st.bind(1, domain));
    if (!ZV_TRY(st.step())) return std::optional<NodeRecord>();
    return std::optional<NodeRecord>(ZV_TRY(read_node_row(st)));
  };
  return zorvik::with_context(read(), "get node");
}

namespace {

Result<std::vector<NodeRecord>> read_rows(sql::Database& db, std::string_view where) {
  auto st = ZV_TRY(db.prepare_cached(fmt::format("{}FROM nodes {}ORDER BY domain", kNodeColumns, where)));
  std::vector<NodeRecord> out;
  while (ZV_TRY(st.step())) out.push_back(ZV_TRY(read_node_row(st)));
  return out;
}

}  // namespace

Result<std::vector<NodeRecord>> Registry::list() {
  std::lock_guard lock(state_->mu);
  return zorvik::with_context(read_rows(state_->db, ""), "list nodes");
}

Result<std::vector<NodeRecord>> Registry::list_enabled() {
  std::lock_guard lock(state_->mu);
  return zorvik::with_context(read_rows(state_->db, "WHERE enabled = 1 "), "list enabled nodes");
}

Status Registry::set_enabled(std::string_view domain, bool enabled) {
  const std::string now = node_abi::now_rfc3339();
  std::lock_guard lock(state_->mu);
  return zorvik::with_context(
      sql::exec_bound(state_->db, "UPDATE nodes SET enabled = ?1, updated_at = ?2 WHERE domain = ?3", enabled, now,
                      domain),
      "set_enabled");
}

Status Registry::set_health(std::string_view domain, node_abi::HealthStatus status, std::string_view checked_at) {
  std::lock_guard lock(state_->mu);
  return zorvik::with_context(
      sql::exec_bound(state_->db, "UPDATE nodes SET health = ?1, last_health_at = ?2 WHERE domain = ?3",
                      node_abi::health_status_text(status), checked_at, domain),
      "set_health");
}

Status Registry::remove(std::string_view domain) {
  ZV_TRY(native::require_removable(domain));
  std::lock_guard lock(state_->mu);
  auto& db = state_->db;
  auto tx = ZV_TRY(sql::Transaction::begin(db));
  ZV_TRY_CTX(sql::exec_bound(db, "DELETE FROM nodes WHERE domain = ?1", domain), "remove node");
  ZV_TRY_CTX(sql::exec_bound(db, "DELETE FROM node_install_records WHERE domain = ?1", domain),
             "remove node install record");
  ZV_TRY_CTX(sql::exec_bound(db, kDeleteLegacy, domain), "remove legacy node domain");
  return tx.commit();
}

Result<std::optional<InstallRecord>> Registry::install_record(std::string_view domain) {
  std::lock_guard lock(state_->mu);
  return zorvik::with_context(select_install(state_->db, domain), "get node install record");
}

Result<bool> Registry::legacy_migration_allowed(std::string_view domain) {
  std::lock_guard lock(state_->mu);
  auto read = [&]() -> Result<bool> {
    auto st = ZV_TRY(state_->db.prepare_cached("SELECT EXISTS(SELECT 1 FROM legacy_node_domains WHERE domain = ?1)"));
    ZV_TRY(st.bind(1, domain));
    ZV_TRY(st.step());
    return st.column<bool>(0);
  };
  return zorvik::with_context(read(), "check legacy node domain");
}

Result<std::optional<InstallRecord>> Registry::migrate_legacy_install_record(std::string_view domain,
                                                                             const InstallRecord& record) {
  std::lock_guard lock(state_->mu);
  auto& db = state_->db;
  auto migrate = [&]() -> Result<std::optional<InstallRecord>> {
    // The write lock is taken before the read, so the check and the insert
    // cannot interleave with another writer.
    auto tx = ZV_TRY(sql::Transaction::begin(db, sql::TxKind::immediate));
    if (auto stored = ZV_TRY(select_install(db, domain))) {
      ZV_TRY(tx.commit());
      return stored;
    }
    const std::string now = node_abi::now_rfc3339();
    auto st = ZV_TRY(db.prepare_cached(kMigrateInstall));
    ZV_TRY(bind_install(st, domain, record, now));
    ZV_TRY(st.run());
    const bool inserted = db.changes() > 0;
    if (inserted) ZV_TRY(sql::exec_bound(db, kDeleteLegacy, domain));
    ZV_TRY(tx.commit());
    return inserted ? std::optional<InstallRecord>(record) : std::nullopt;
  };
  return zorvik::with_context(migrate(), "migrate legacy install record");
}

namespace native {

bool is_reserved(std::string_view domain) {
  return std::find(std::begin(kReservedDomains), std::end(kReservedDomains), domain) != std::end(kReservedDomains);
}

Status require_external(std::string_view domain) {
  if (!is_reserved(domain)) return {};
  return zorvik::fail(fmt::format("NATIVE_DOMAIN_RESERVED: {} is implemented by Zorvik, not an external node", domain));
}

Status require_removable(std::string_view domain) {
  if (!is_reserved(domain)) return {};
  return zorvik::fail(fmt::format(
      "NATIVE_CAPABILITY_UNREGISTER_FORBIDDEN: {} is part of the Zorvik binary; disconnect or pause access instead",
      domain));
}

Status validate_record(const NodeRecord& record) {
  const bool builtin = record.source == kBuiltinSource;
  if (is_reserved(record.domain)) {
    if (builtin && record.path.empty() && !record.clsid) return {};
    return zorvik::fail(fmt::format("NATIVE_DOMAIN_RESERVED: external record cannot shadow {}", record.domain));
  }
  if (builtin) return zorvik::fail(fmt::format("NATIVE_DOMAIN_RESERVED: unknown native domain {}", record.domain));
  return {};
}

}  // namespace native

}  // namespace zorvik_agent::node::registry
