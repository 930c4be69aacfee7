#include "source/identity.hpp"

#include <fmt/format.h>

#include "sqlite_replication_engine/db.hpp"
#include "values/names.hpp"

namespace zorvik::sqlite_replication {

namespace {

Result<bool> moved(sqlite::Database& db) {
  auto r = db.has_moved();
  if (!r) return fail(fmt::format("sqlite moved-file check failed with code {}", r.error().code().value()));
  return *r;
}

// The stored identities of the recorded incarnation; absent reads as "".
struct Recorded {
  std::string db_identity;
  std::string file_identity;
};

Result<Recorded> recorded(state::StateStore& store) {
  Recorded r;
  r.db_identity = ZV_TRY(store.meta_value(state::kSourceDbIdentity));
  r.file_identity = ZV_TRY(store.meta_value(state::kSourceFileIdentity));
  return r;
}

}  // namespace

Result<std::optional<std::string>> read_db_instance_id(sqlite::Database& db) {
  {
    auto stmt =
        ZV_TRY(db.prepare_cached("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = '__zorvik_db_instance'"));
    if (!ZV_TRY(stmt.step())) return std::optional<std::string>();
  }
  auto stmt = ZV_TRY(db.prepare_cached("SELECT instance_id FROM __zorvik_db_instance LIMIT 1"));
  if (!ZV_TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(ZV_TRY(stmt.column<std::string>(0)));
}

Result<bool> sqlite_connection_has_moved(sqlite::Database& db) {
  return moved(db);
}

Result<sqlite::Database> open_runtime_source_rw(const RuntimeBindings& bindings) {
  if (bindings.config.managed) return sqlite_replication_engine::open_source_rw_existing(bindings.source_path);
  return sqlite_replication_engine::open_source_rw(bindings.source_path);
}

Result<sqlite::Database> capture_source_identity(RuntimeBindings& bindings, sqlite::Database& rw) {
  state::StateStore& store = *bindings.state;
  ZV_TRY(store.ensure_owned());
  ZV_TRY(rw.exec("CREATE TABLE IF NOT EXISTS __zorvik_db_instance (instance_id TEXT NOT NULL)"));
  {
    auto stmt =
        ZV_TRY(rw.prepare_cached("INSERT INTO __zorvik_db_instance(instance_id) SELECT ?1 "
                                 "WHERE NOT EXISTS (SELECT 1 FROM __zorvik_db_instance)"));
    ZV_TRY(stmt.bind_all(new_uuid_v7()));
    ZV_TRY(stmt.run());
  }
  auto instance = ZV_TRY(read_db_instance_id(rw));
  if (!instance) return fail("db instance id missing immediately after stamping");
  const std::string file = ZV_TRY(state::file_identity(bindings.source_path));
  if (ZV_TRY(moved(rw))) return fail("sqlite source moved during bootstrap identity capture");

  const Recorded r = ZV_TRY(recorded(store));
  if (r.db_identity != *instance || r.file_identity != file) {
    // A new incarnation: the state of the old one is worth nothing here.
    ZV_TRY(store.reset_source_state());
    ZV_TRY(store.set_meta_value(state::kSourceDbIdentity, *instance));
    ZV_TRY(store.set_meta_value(state::kSourceFileIdentity, file));
    bindings.clear_schema_sent();
  }
  if (ZV_TRY(moved(rw))) return fail("sqlite source moved during bootstrap state update");

  auto ro = ZV_TRY(sqlite_replication_engine::open_source_ro(bindings.source_path));
  ZV_TRY(validate_runtime_source_pair(bindings, rw, ro));
  return ro;
}

Status validate_runtime_source(RuntimeBindings& bindings, sqlite::Database& db) {
  ZV_TRY(bindings.state->ensure_owned());
  if (ZV_TRY(moved(db))) return fail("sqlite source handle was detached from its configured path");
  const Recorded r = ZV_TRY(recorded(*bindings.state));
  const std::string instance = ZV_TRY(read_db_instance_id(db)).value_or("");
  const std::string file = ZV_TRY(state::file_identity(bindings.source_path));
  if (r.db_identity.empty() || r.db_identity != instance || r.file_identity.empty() || r.file_identity != file)
    return fail("sqlite source incarnation changed before replication operation");
  if (ZV_TRY(moved(db))) return fail("sqlite source handle was detached during replication operation");
  return {};
}

Status validate_runtime_source_pair(RuntimeBindings& bindings, sqlite::Database& a, sqlite::Database& b) {
  ZV_TRY(validate_runtime_source(bindings, a));
  ZV_TRY(validate_runtime_source(bindings, b));
  auto ia = ZV_TRY(read_db_instance_id(a));
  auto ib = ZV_TRY(read_db_instance_id(b));
  if (ia != ib) return fail("sqlite read and write handles refer to different source incarnations");
  return {};
}

Status bind_runtime_source_owner(RuntimeBindings& bindings) {
  const std::string& alias = bindings.config.source_alias;
  return bindings.state->bind_source_owner(alias.empty() ? std::string_view("default") : std::string_view(alias),
                                           bindings.config.source_db_path);
}

}  // namespace zorvik::sqlite_replication
