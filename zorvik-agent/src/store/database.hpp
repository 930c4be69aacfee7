#pragma once
// The agent's state database, data/state.db: one SQLite connection behind one
// lock, shared by every facility in the process. Each facility keeps the
// statements of its own tables in a repository of its own over this handle;
// this class knows the file, its schema version and its migrations only.
// Other processes (node children, the `nodes` command, the launcher) open
// their own handle on the same file, read-only where they only read; WAL
// mode lets them read while the agent writes.

#include <cstdint>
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
  // The file's path as it was opened.
  const std::filesystem::path& path() const { return path_; }

  // While one lives (the lock held), commits on the connection do not wait
  // for the disk (synchronous = NORMAL). In WAL mode such a commit is as
  // atomic as any and survives the process being killed; only a power cut
  // can take it back, and then only with every commit after it, since the
  // log is replayed as a prefix. A later full commit or sync_wal() makes it
  // durable with everything before it.
  class RelaxedCommits {
   public:
    explicit RelaxedCommits(Database& database);
    ~RelaxedCommits();
    RelaxedCommits(const RelaxedCommits&) = delete;
    RelaxedCommits& operator=(const RelaxedCommits&) = delete;

   private:
    Database& database_;
    bool relaxed_ = false;
  };

  // Makes every commit so far durable: the write-ahead log is synced to the
  // disk. Needs no lock and holds none, so writers go on meanwhile.
  Status sync_wal();

 private:
  explicit Database(zorvik::sqlite::Database db, std::filesystem::path path)
      : db_(std::move(db)), path_(std::move(path)) {}

  std::mutex mutex_;
  zorvik::sqlite::Database db_;
  std::filesystem::path path_;
  // The connection's own synchronous level (read once, under the lock);
  // negative until read.
  int synchronous_ = -1;
  // A descriptor of the write-ahead log for sync_wal, and its lock.
  std::mutex wal_mutex_;
  int wal_fd_ = -1;
  std::uint64_t wal_inode_ = 0;

 public:
  ~Database();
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
  // Makes every commit so far durable (Database::sync_wal).
  Status make_durable() { return database_->sync_wal(); }
  // The same with a relaxed commit (Database::RelaxedCommits).
  template <class F>
  auto with_relaxed_tx(F&& body) {
    auto guard = lock();
    const Database::RelaxedCommits relaxed(*database_);
    return Database::in_tx(db_, body);
  }

 protected:
  std::unique_lock<std::mutex> lock() { return database_->lock(); }
  // With the lock held: the commits until it goes do not wait for the disk.
  Database::RelaxedCommits relaxed_commits() { return Database::RelaxedCommits(*database_); }

  std::shared_ptr<Database> database_;
  zorvik::sqlite::Database& db_;
};

}  // namespace zorvik_agent::store
