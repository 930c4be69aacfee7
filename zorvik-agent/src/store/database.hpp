#pragma once
// The agent's state database, data/state.db: one SQLite connection behind one
// lock, shared by every facility in the process. Each facility keeps the
// statements of its own tables in a repository of its own over this handle;
// this class knows the file, its schema version and its migrations only.
// Other processes (node children, the `nodes` command, the launcher) open
// their own handle on the same file, read-only where they only read; WAL
// mode lets them read while the agent writes.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"
#include "store/tenant.hpp"

namespace zorvik_agent::store {

using zorvik::Result;
using zorvik::Status;

// root/data/state.db
std::filesystem::path default_state_db_path(const std::filesystem::path& root);

// The sortable timestamp form: always nine fraction digits, so that text order is time order.
Result<std::string> rfc3339_sortable(zorvik::SystemTime t);

class Database {
 public:
  // Creates the parent folder, opens the file (WAL, 5 s busy timeout) and
  // migrates it to the current schema version.
  static Result<std::shared_ptr<Database>> open(const std::filesystem::path& path);
  // Opens an existing file for reading only: nothing is created, migrated or
  // switched. An older file is read as it is; one from a newer agent is
  // refused.
  static Result<std::shared_ptr<Database>> open_read_only(const std::filesystem::path& path);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Brings the schema to the current version, one transaction per step.
  Status migrate();

  // Runs body(connection) in one immediate transaction under the connection
  // lock: committed when the body succeeds, rolled back (and its error
  // returned unchanged) when it fails.
  template <class F>
  auto with_tx(F&& body) -> std::invoke_result_t<F&, zorvik::sqlite::Database&> {
    std::lock_guard guard(mutex_);
    return in_tx(db_, body);
  }

  // The same inside a caller that already holds the lock.
  template <class F>
  static auto in_tx(zorvik::sqlite::Database& db, F& body) -> std::invoke_result_t<F&, zorvik::sqlite::Database&> {
    auto tx = zorvik::sqlite::Transaction::begin(db, zorvik::sqlite::TxKind::immediate);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto r = body(db);
    if (!r) return r;  // the transaction rolls back as it goes out of scope
    if (auto c = tx->commit(); !c) return std::unexpected(std::move(c.error()));
    return r;
  }

  // Every statement runs with this held for its whole run; the connection
  // may be used only while it is held.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  zorvik::sqlite::Database& connection() { return db_; }

 private:
  explicit Database(zorvik::sqlite::Database db) : db_(std::move(db)) {}

  std::mutex mutex_;
  zorvik::sqlite::Database db_;
};

// What a facility's repository holds: the shared handle and, for the
// statements of its methods, the connection and the lock beside it.
class Repository {
 public:
  explicit Repository(std::shared_ptr<Database> database)
      : database_(std::move(database)), db_(database_->connection()) {}

  const std::shared_ptr<Database>& database() const { return database_; }

  // The tenant row, as store/tenant.hpp reads and writes it.
  Status refresh_tenant(const std::optional<std::string>& project_id, const std::optional<std::string>& fleet_id) {
    return store::refresh_tenant(*database_, project_id, fleet_id);
  }
  TenantStamp tenant_stamp(std::string_view device_id) { return store::tenant_stamp(*database_, device_id); }

  // As Database::with_tx.
  template <class F>
  auto with_tx(F&& body) {
    return database_->with_tx(std::forward<F>(body));
  }

 protected:
  std::unique_lock<std::mutex> lock() { return database_->lock(); }

  std::shared_ptr<Database> database_;
  zorvik::sqlite::Database& db_;
};

}  // namespace zorvik_agent::store
